// The console page: draws what the driver advertises and what each device
// holds (its model, its presets by name), sends the user's commands, and
// shows every event of the devices as it happens, each command's outcome
// tied to it by the command's id.
// Whatever comes from the driver or the devices is untrusted text: it only
// ever reaches the page through textContent and attribute values.
'use strict';

(() => {
  const MOVE_INTERVAL_MS = 50;  // a held control repeats its move this often
  // Each of those renews the move's lease: a page that goes away (closed,
  // crashed, cut off) leaves a moving head for at most this long before the
  // host stops it.
  const MOVE_LEASE_S = 1;
  const MAX_SPEED = 100;        // the pad's edge, the slider's end
  const KEY_SPEED = 50;         // arrows and + / -
  const KEY_STEP = 5;           // arrows and + / - in position mode, a press
  const MAX_PRESETS = 256;      // cells drawn, whatever range a driver claims
  const LOG_LIMIT = 1000;
  // px per unit of a control's position. The driver lays its controls out
  // close together (a button at 0,0 and the next at 32,0); at one px per unit
  // a labelled button would cover its neighbour.
  const CONTROL_SCALE = 2;

  const token = new URLSearchParams(location.search).get('token') || '';
  const $ = (id) => document.getElementById(id);

  let devices = [];
  let device = null;        // id of the selected device
  let capabilities = {};
  const parameterValues = new Map();  // device -> Map(name -> value)
  const sentCommands = new Map();     // command id -> what the page sent, for the log
  const storeCommands = new Set();    // ids of stores (anyone's): their outcome changes the presets
  const SENT_KEPT = 2000;             // ids remembered, the oldest forgotten first
  const positions = new Map();        // device -> {pan, tilt, zoom} last sent, in position mode

  function element(tag, attributes = {}, text) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
    if (text !== undefined) node.textContent = String(text);
    return node;
  }

  function showStatus(message) {
    const status = $('status');
    status.textContent = message;
    status.classList.toggle('shown', Boolean(message));
  }

  async function api(path, options = {}) {
    const headers = { Authorization: `Bearer ${token}` };
    if (options.body !== undefined) headers['Content-Type'] = 'application/json';
    const response = await fetch(path, { ...options, headers, cache: 'no-store' });
    if (!response.ok) {
      let message = `${response.status} ${response.statusText}`;
      let body = null;
      try { body = await response.json(); message += `: ${body.error}`; } catch (ignored) { /* not JSON */ }
      const error = new Error(message);
      error.body = body;
      throw error;
    }
    return response.json();
  }

  // ------------------------------------------------------------ commands
  // One request at a time, in order: separate requests could overtake one
  // another on the way, and a stop must never arrive before the move it
  // stops. A move still waiting here is replaced by a newer one.
  const outbox = [];
  let sending = false;

  function describe(command) {
    switch (command.kind) {
      case 'move': return `move ${command.pan} ${command.tilt} ${command.zoom}`;
      case 'goto': return `goto ${command.preset}`;
      case 'store': return command.name ? `store ${command.preset} "${command.name}"` : `store ${command.preset}`;
      case 'aux': return `aux ${command.index}`;
      case 'event': return `event ${command.name} = ${command.value}`;
      case 'control': return `control ${command.id} = ${command.value}`;
      default: return JSON.stringify(command);
    }
  }

  function send(command) {
    if (device === null) return showStatus('no device selected');
    const item = { device, command };
    const last = outbox[outbox.length - 1];
    if (command.kind === 'move' && last && last.command.kind === 'move' && last.device === device) {
      outbox[outbox.length - 1] = item;
    } else {
      outbox.push(item);
    }
    pump();
  }

  async function pump() {
    if (sending) return;
    sending = true;
    while (outbox.length > 0) {
      const item = outbox.shift();
      try {
        const queued = await api(`/api/devices/${encodeURIComponent(item.device)}/command`,
                                 { method: 'POST', body: JSON.stringify(item.command) });
        remember(queued.id, item.command);
        showStatus('');
      } catch (error) {
        // Not taken, so never sent: said where the user looks. A refusal
        // with an id is an outcome: its event shows it in the log.
        showStatus(`command refused: ${error.message}`);
        if (error.body && typeof error.body.id === 'number') {
          remember(error.body.id, item.command);
        } else {
          logEntry({ type: 'refused', device: item.device, call: describe(item.command), message: error.message });
        }
      }
    }
    sending = false;
  }

  // The outcome of a command may come before its answer: its log entry is
  // told what the command was once the page knows.
  function remember(id, command) {
    if (typeof id !== 'number') return;
    sentCommands.set(id, describe(command));
    if (command.kind === 'store') storeCommands.add(id);
    for (const kept of [sentCommands, storeCommands]) {
      while (kept.size > SENT_KEPT) kept.delete(kept.keys().next().value);
    }
    for (const what of document.querySelectorAll(`#log li[data-command="${id}"] .what`)) {
      what.textContent = sentCommands.get(id);
    }
    if (storeCommands.has(id) && document.querySelector(`#log li[data-type="outcome"][data-command="${id}"]`)) {
      refreshDevices();
    }
  }

  // ------------------------------------------------------------ movement
  const motion = { pad: null, zoom: null, keys: new Set() };  // pad {pan, tilt}; zoom: number
  let ticker = null;

  const clamp = (value, low, high) => Math.max(low, Math.min(high, value));

  function currentMove() {
    let pan = 0, tilt = 0, zoom = 0;
    if (motion.pad) ({ pan, tilt } = motion.pad);
    if (motion.keys.has('ArrowLeft')) pan -= KEY_SPEED;
    if (motion.keys.has('ArrowRight')) pan += KEY_SPEED;
    if (motion.keys.has('ArrowUp')) tilt += KEY_SPEED;
    if (motion.keys.has('ArrowDown')) tilt -= KEY_SPEED;
    if (motion.zoom !== null) zoom = motion.zoom;
    if (motion.keys.has('+')) zoom += KEY_SPEED;
    if (motion.keys.has('-')) zoom -= KEY_SPEED;
    return { pan: clamp(pan, -MAX_SPEED, MAX_SPEED), tilt: clamp(tilt, -MAX_SPEED, MAX_SPEED),
             zoom: clamp(zoom, -MAX_SPEED, MAX_SPEED) };
  }

  function sendMove(move) {
    $('move-readout').textContent = `pan ${move.pan} · tilt ${move.tilt} · zoom ${move.zoom}`;
    send({ kind: 'move', ...move, lease: MOVE_LEASE_S });
  }

  // ------------------------------------------------------------ positions
  // For a device that takes absolute positions: each control stays where it
  // is put, every change sends the whole position, and nothing is sent on
  // release (a stop would mean "go to 0 0 0").
  const AXES = ['pan', 'tilt', 'zoom'];

  function movesOf(deviceId) {
    const d = devices.find((entry) => entry.id === deviceId);
    return d && d.moves === 'position' ? 'position' : 'speed';
  }

  function positionMode() { return movesOf(device) === 'position'; }

  function positionOf(deviceId) {
    if (!positions.has(deviceId)) positions.set(deviceId, { pan: 0, tilt: 0, zoom: 0 });
    return positions.get(deviceId);
  }

  function showPosition() {
    const position = positionOf(device);
    for (const axis of AXES) $(`position-${axis}`).value = String(position[axis]);
    $('move-readout').textContent = `pan ${position.pan} · tilt ${position.tilt} · zoom ${position.zoom}`;
  }

  function sendPosition() {
    const position = positionOf(device);
    for (const axis of AXES) {
      const input = $(`position-${axis}`);
      position[axis] = clamp(Math.round(position[axis]), Number(input.min), Number(input.max));
    }
    showPosition();
    send({ kind: 'move', ...position });
  }

  function showMoveMode() {
    const position = positionMode();
    $('speed-controls').hidden = position;
    $('position-controls').hidden = !position;
    $('move-panel').dataset.moves = position ? 'position' : 'speed';
    if (position) showPosition();
  }

  function setUpPositions() {
    for (const axis of AXES) {
      const input = $(`position-${axis}`);
      input.addEventListener('input', () => {
        if (device === null) return;
        positionOf(device)[axis] = Number(input.value);
        sendPosition();
      });
    }
  }

  function stepPosition(key) {
    const position = positionOf(device);
    if (key === 'ArrowLeft') position.pan -= KEY_STEP;
    if (key === 'ArrowRight') position.pan += KEY_STEP;
    if (key === 'ArrowUp') position.tilt += KEY_STEP;
    if (key === 'ArrowDown') position.tilt -= KEY_STEP;
    if (key === '+') position.zoom += KEY_STEP;
    if (key === '-') position.zoom -= KEY_STEP;
    sendPosition();
  }

  // While anything is held, the move goes out at a steady rate; when the
  // last is let go, one stop.
  function motionChanged() {
    const held = motion.pad !== null || motion.zoom !== null || motion.keys.size > 0;
    if (held && ticker === null) {
      sendMove(currentMove());
      ticker = setInterval(() => sendMove(currentMove()), MOVE_INTERVAL_MS);
    } else if (!held && ticker !== null) {
      clearInterval(ticker);
      ticker = null;
      sendMove({ pan: 0, tilt: 0, zoom: 0 });
    }
  }

  function releaseEverything() {
    motion.pad = null;
    motion.zoom = null;
    motion.keys.clear();
    $('pad').classList.remove('active');
    $('knob').style.transform = '';
    $('zoom').value = '0';
    motionChanged();
  }

  function setUpPad() {
    const pad = $('pad');
    const follow = (event) => {
      const box = pad.getBoundingClientRect();
      const radius = box.width / 2;
      let dx = (event.clientX - box.left - radius) / radius;
      let dy = (event.clientY - box.top - radius) / radius;
      const length = Math.hypot(dx, dy);
      if (length > 1) { dx /= length; dy /= length; }
      motion.pad = { pan: Math.round(dx * MAX_SPEED), tilt: Math.round(-dy * MAX_SPEED) };
      $('knob').style.transform = `translate(${dx * (radius - 22)}px, ${dy * (radius - 22)}px)`;
    };
    pad.addEventListener('pointerdown', (event) => {
      pad.setPointerCapture(event.pointerId);
      pad.classList.add('active');
      follow(event);
      motionChanged();
    });
    pad.addEventListener('pointermove', (event) => { if (motion.pad) follow(event); });
    const release = () => {
      if (!motion.pad) return;
      motion.pad = null;
      pad.classList.remove('active');
      $('knob').style.transform = '';
      motionChanged();
    };
    for (const name of ['pointerup', 'pointercancel', 'lostpointercapture']) pad.addEventListener(name, release);

    const zoom = $('zoom');
    zoom.addEventListener('pointerdown', () => { motion.zoom = Number(zoom.value); motionChanged(); });
    zoom.addEventListener('input', () => { if (motion.zoom !== null) motion.zoom = Number(zoom.value); });
    const letGo = () => {
      if (motion.zoom === null) return;
      motion.zoom = null;
      zoom.value = '0';  // springs back, as a zoom rocker does
      motionChanged();
    };
    for (const name of ['pointerup', 'pointercancel', 'lostpointercapture']) zoom.addEventListener(name, letGo);
  }

  function setUpKeys() {
    const typing = (target) => target instanceof HTMLInputElement || target instanceof HTMLSelectElement ||
                               target instanceof HTMLTextAreaElement;
    const moveKey = (event) => {
      if (event.key.startsWith('Arrow')) return event.key;
      if (event.key === '+' || event.key === '=' || event.code === 'NumpadAdd') return '+';
      if (event.key === '-' || event.key === '−' || event.code === 'NumpadSubtract') return '-';
      return null;
    };
    document.addEventListener('keydown', (event) => {
      if (typing(event.target) || event.ctrlKey || event.metaKey || event.altKey) return;
      const key = moveKey(event);
      if (key && positionMode()) {
        event.preventDefault();
        if (device !== null) stepPosition(key);
      } else if (key) {
        event.preventDefault();
        if (!motion.keys.has(key)) { motion.keys.add(key); motionChanged(); }
      } else if (/^[1-9]$/.test(event.key) && !event.repeat) {
        const preset = Number(event.key);
        const range = capabilities.presets;
        if (range && preset >= range.first && preset <= range.last) send({ kind: 'goto', preset });
      }
    });
    document.addEventListener('keyup', (event) => {
      const key = moveKey(event);
      if (key && motion.keys.delete(key)) motionChanged();
    });
    // A key or button let go while the page was not looking must not leave the device moving.
    window.addEventListener('blur', releaseEverything);
    document.addEventListener('visibilitychange', () => { if (document.hidden) releaseEverything(); });
  }

  // -------------------------------------------------- what the driver offers
  function drawDriver(driver) {
    const models = $('models');
    models.replaceChildren(...(driver.models || []).map((name) => element('li', {}, name)));
    const icon = $('icon');
    if (typeof driver.icon === 'string' && /^[A-Za-z0-9+/]+={0,2}$/.test(driver.icon)) {
      icon.src = `data:image/png;base64,${driver.icon}`;
      icon.hidden = false;
    }
    capabilities = driver.capabilities || {};
    drawPresets(capabilities.presets);
    drawAux(capabilities.aux || []);
    drawParameters(capabilities.parameters || []);
    drawControls(capabilities.controls || []);
  }

  function drawPresets(range) {
    const grid = $('presets');
    grid.replaceChildren();
    if (!range) return grid.append(element('p', { class: 'hint' }, 'The driver offers no presets.'));
    const last = Math.min(range.last, range.first + MAX_PRESETS - 1);
    for (let n = range.first; n <= last; ++n) {
      const cell = element('div', { class: 'preset' });
      const go = element('button', { type: 'button', class: 'go', 'data-preset': n, title: `Go to preset ${n}` });
      go.append(element('span', { class: 'number' }, n), element('span', { class: 'name', 'data-preset-name': n }));
      go.addEventListener('click', () => send({ kind: 'goto', preset: n }));
      const store = element('button', { type: 'button', class: 'store', 'data-store': n,
                                        title: `Store the current view as preset ${n}` }, '✎');
      store.addEventListener('click', () => {
        // OK stores (under the name given, which may stay empty); Cancel sends nothing.
        const stored = storedPresets().find((preset) => preset.number === n);
        const name = window.prompt(`Store the current view as preset ${n}? Its name (may stay empty):`,
                                   stored ? stored.name : '');
        if (name !== null) send({ kind: 'store', preset: n, name: name.trim() });
      });
      cell.append(go, store);
      grid.append(cell);
    }
    if (last < range.last) grid.append(element('p', { class: 'hint' }, `Presets ${last + 1}–${range.last} not shown.`));
    showPresetNames();
  }

  function storedPresets() {
    const d = devices.find((entry) => entry.id === device);
    return d && Array.isArray(d.presets) ? d.presets : [];
  }

  // The selected device's stored presets: their names in the grid, and all of
  // them (a preset outside the drawn range too) in the list below it.
  function showPresetNames() {
    const stored = new Map(storedPresets().map((preset) => [preset.number, String(preset.name ?? '')]));
    for (const label of document.querySelectorAll('[data-preset-name]')) {
      const n = Number(label.dataset.presetName);
      label.textContent = stored.get(n) ?? '';
      const go = label.parentElement;
      go.classList.toggle('stored', stored.has(n));
      go.title = stored.has(n) ? `Go to preset ${n}${stored.get(n) ? ` (${stored.get(n)})` : ''}` : `Go to preset ${n}`;
    }
    const list = $('stored-presets');
    list.replaceChildren(...[...stored].map(([n, name]) => {
      const item = element('li', { 'data-stored': n });
      const go = element('button', { type: 'button', title: `Go to preset ${n}` }, n);
      go.addEventListener('click', () => send({ kind: 'goto', preset: n }));
      item.append(go, element('span', { class: 'name' }, name || '(no name)'));
      return item;
    }));
    $('stored-none').hidden = stored.size > 0;
  }

  function drawAux(functions) {
    const box = $('aux');
    box.replaceChildren();
    for (const aux of functions) {
      const button = element('button', { type: 'button', 'data-aux': aux.index, title: `aux ${aux.index}` }, aux.name);
      button.addEventListener('click', () => send({ kind: 'aux', index: aux.index }));
      box.append(button);
    }
    if (functions.length === 0) box.append(element('span', { class: 'hint' }, 'none'));
  }

  function drawParameters(parameters) {
    const form = $('parameters');
    form.replaceChildren();
    parameters.forEach((parameter, i) => {
      const id = `parameter-${i}`;
      const input = element('input', { id, type: 'text', 'data-parameter': parameter.name, spellcheck: 'false' });
      input.value = parameter.default;
      input.addEventListener('change', () => {
        input.classList.remove('corrected');
        rememberParameter(device, parameter.name, input.value);
        send({ kind: 'event', name: parameter.name, value: input.value });
      });
      form.append(element('label', { for: id }, parameter.name), input);
    });
    form.addEventListener('submit', (event) => event.preventDefault());
  }

  function rememberParameter(deviceId, name, value) {
    if (!parameterValues.has(deviceId)) parameterValues.set(deviceId, new Map());
    parameterValues.get(deviceId).set(name, value);
  }

  function parameterInput(name) {
    return [...document.querySelectorAll('[data-parameter]')].find((input) => input.dataset.parameter === name);
  }

  function showParameters() {
    const values = parameterValues.get(device) || new Map();
    for (const parameter of capabilities.parameters || []) {
      const input = parameterInput(parameter.name);
      if (!input) continue;
      input.value = values.has(parameter.name) ? values.get(parameter.name) : parameter.default;
      input.classList.remove('corrected');
    }
  }

  function drawControls(controls) {
    const panel = $('controls');
    panel.replaceChildren();
    panel.dataset.scale = CONTROL_SCALE;
    let width = 0, height = 0;
    for (const control of controls) {
      const caption = control.label ?? control.id;
      let node;
      if (control.type === 'button') {
        node = element('button', { type: 'button', title: `control ${control.id}` }, caption);
        node.addEventListener('click', () => send({ kind: 'control', id: control.id, value: '1' }));
      } else if (control.type === 'textbox') {
        node = element('input', { type: 'text', placeholder: caption, title: `control ${control.id}`, 'aria-label': caption });
        node.addEventListener('change', () => send({ kind: 'control', id: control.id, value: node.value }));
      } else if (control.type === 'combobox') {
        node = element('select', { title: `control ${control.id}`, 'aria-label': caption });
        const prompt = element('option', { value: '', disabled: '' }, caption);
        prompt.selected = true;
        node.append(prompt, ...(control.choices || []).map((choice) => element('option', { value: choice.key }, choice.text)));
        node.addEventListener('change', () => send({ kind: 'control', id: control.id, value: node.value }));
      } else {
        node = element('span', { class: 'unsupported', title: `control ${control.id}` }, `${caption} (${control.type})`);
      }
      node.dataset.control = control.id;
      node.dataset.type = control.type;
      node.dataset.x = control.x;
      node.dataset.y = control.y;
      const x = Math.max(0, Number(control.x) || 0) * CONTROL_SCALE;
      const y = Math.max(0, Number(control.y) || 0) * CONTROL_SCALE;
      node.style.left = `${x}px`;
      node.style.top = `${y}px`;
      panel.append(node);
      width = Math.max(width, x + node.offsetWidth);
      height = Math.max(height, y + node.offsetHeight);
    }
    panel.style.height = `${height + 12}px`;
    panel.style.minWidth = `${Math.min(width + 12, 2000)}px`;
    if (controls.length === 0) panel.append(element('span', { class: 'hint' }, 'none'));
  }

  // --------------------------------------------------------------- devices
  async function refreshDevices() {
    try {
      devices = await api('/api/devices');
    } catch (error) {
      return showStatus(`devices: ${error.message}`);
    }
    const picker = $('device');
    const chosen = device;
    picker.replaceChildren(...devices.map((d) => element('option', { value: d.id, 'data-device': d.id },
      `${d.id} · ${d.model} · ${d.uri} · ${d.link} · driver ${d.driver}`)));
    device = devices.some((d) => d.id === chosen) ? chosen : (devices[0] ? devices[0].id : null);
    if (device !== null) picker.value = device;
    showDeviceState();
    showMoveMode();
    showPresetNames();
  }

  function showDeviceState() {
    const state = $('device-state');
    state.replaceChildren();
    const d = devices.find((entry) => entry.id === device);
    if (!d) return;
    state.append(element('span', { class: 'model', 'data-model': d.model ?? '' }, text(d.model)),
                 element('span', { class: `link state-${d.link}`, 'data-link': d.link }, `link ${d.link}`),
                 element('span', { class: `driver state-${d.driver}`, 'data-driver': d.driver }, `driver ${d.driver}`));
    if (d.fault) state.append(element('span', { class: 'fault' }, d.fault));
  }

  async function reopen(deviceId) {
    try {
      await api(`/api/devices/${encodeURIComponent(deviceId)}/reopen`, { method: 'POST', body: '{}' });
      showStatus('');
    } catch (error) {
      showStatus(`reopen refused: ${error.message}`);
    }
    refreshDevices();
  }

  // ------------------------------------------------------------------- log
  function logEntry(event) {
    const type = String(event.type ?? 'unknown');
    const entry = element('li', { 'data-type': type });
    if (event.device !== undefined) entry.dataset.device = String(event.device);
    entry.append(element('span', { class: 'time' }, new Date().toLocaleTimeString()),
                 element('span', { class: 'dev' }, `#${event.device ?? '-'}`),
                 element('span', { class: 'kind' }, type));
    const text = (value) => String(value ?? '');
    const bytes = (hex, shown) => [element('span', { class: 'hex' }, text(hex)), ' ',
                                   element('span', { class: 'text' }, `"${text(shown)}"`)];
    switch (type) {
      case 'call':
        entry.append(element('span', { class: 'message' }, `${text(event.call)} → ${text(event.result)}`));
        break;
      case 'callback':
        entry.append(element('span', { class: 'message' }, `${text(event.kind)} `), ...bytes(event.hex, event.text));
        if ('name' in event || 'value' in event) entry.append(` ${text(event.name)} = ${text(event.value)}`);
        if (event.logOnly === true) entry.append(element('span', { class: 'logonly' }, '  log only (no device)'));
        else if (event.delivered === false) entry.append(element('span', { class: 'undelivered' }, '  not delivered'));
        else if (event.delivered === true) entry.append(element('span', { class: 'delivered' }, '  delivered'));
        break;
      case 'received':
        entry.append(element('span', { class: 'message' }, 'from device '), ...bytes(event.hex, event.text));
        break;
      case 'fault': {
        entry.append(element('span', { class: 'message' }, text(event.message ?? event.fault)));
        const button = element('button', { type: 'button', 'data-reopen': text(event.device) }, 'Reopen');
        button.addEventListener('click', () => reopen(text(event.device)));
        entry.append(button);
        break;
      }
      case 'refused':
        entry.append(element('span', { class: 'message' }, `${text(event.call)} not sent: ${text(event.message)}`));
        break;
      case 'replaced':
        entry.append(element('span', { class: 'message' }, `${text(event.call)} replaced by ${text(event.by)} before it was sent`));
        break;
      case 'reopened':
        entry.append(element('span', { class: 'message' }, text(event.message)));
        break;
      case 'link':
        entry.append(element('span', { class: 'message' }, `${text(event.state ?? event.link)} ${text(event.message)}`));
        break;
      case 'dropped':
        entry.append(element('span', { class: 'message' },
                             `${text(event.count)} events of this device not shown: it sent them faster than the page read`));
        break;
      case 'parameter':
        entry.append(element('span', { class: 'message' }, `${text(event.name)} set to ${text(event.value)} by the driver`));
        break;
      case 'outcome':
        appendOutcome(entry, event);
        break;
      default:
        entry.append(element('span', { class: 'message' }, JSON.stringify(event)));
    }
    const log = $('log');
    const atBottom = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
    log.append(entry);
    while (log.children.length > LOG_LIMIT) log.firstElementChild.remove();
    if (atBottom) log.scrollTop = log.scrollHeight;
  }

  // Command N's outcome: the command (when this page sent it), and what became of it.
  function appendOutcome(entry, event) {
    const id = Number(event.command ?? event.id);
    const outcome = text(event.outcome);
    entry.dataset.command = String(id);
    entry.dataset.outcome = outcome;
    entry.append(element('span', { class: 'command' }, `#${id}`), ' ',
                 element('span', { class: 'what' }, sentCommands.get(id) ?? 'command'), ' ');
    let told;
    switch (outcome) {
      case 'called': {
        told = `called → ${text(event.result)}`;
        const sent = Array.isArray(event.sent) ? event.sent.length : 0;
        if (sent > 0) told += event.delivered === false ? ', not delivered' : ', delivered';
        break;
      }
      case 'refused':
        told = `refused (${text(event.refusal)}${event.result !== undefined ? ` ${text(event.result)}` : ''}): ${text(event.error)}`;
        break;
      case 'replaced': told = `replaced by #${text(event.by)} before it was sent`; break;
      case 'timedOut': told = `timed out: ${text(event.error)}`; break;
      default: told = outcome;
    }
    entry.append(element('span', { class: `message outcome-${outcome}` }, told));
  }

  function handleEvent(event) {
    logEntry(event);
    // A store's outcome (whoever sent it) may change the device's presets.
    if (event.type === 'call' && /^pddll_execute\(handle, 103,/.test(text(event.call)) && event.command !== undefined) {
      storeCommands.add(Number(event.command));
      while (storeCommands.size > SENT_KEPT) storeCommands.delete(storeCommands.keys().next().value);
    }
    if (event.type === 'outcome' && storeCommands.has(Number(event.command))) refreshDevices();
    if (event.type === 'parameter' && typeof event.name === 'string') {
      rememberParameter(String(event.device), event.name, text(event.value));
      const input = parameterInput(event.name);
      if (input && String(event.device) === device) {
        input.value = text(event.value);
        input.classList.add('corrected');
        input.title = 'corrected by the driver';
      }
    }
    if (event.type === 'link' || event.type === 'fault') refreshDevices();
    if (event.type === 'keptState') showKeptState(event.state !== 'failing', text(event.message));
  }

  // ------------------------------------------------------------ the state file
  // A banner while the state file (--state) cannot be written: what the
  // devices keep would be lost at the next start. It stays until a write succeeds.
  function showKeptState(kept, why) {
    const banner = $('kept-state');
    banner.textContent = kept ? "" : why;
    banner.hidden = kept;
  }

  async function refreshKeptState() {
    try {
      const status = await api('/api/state');
      showKeptState(status.kept !== false, `the state is not kept: ${text(status.error)}`);
    } catch (error) {
      showStatus(`state: ${error.message}`);
    }
  }

  function text(value) { return String(value ?? ''); }

  function listen() {
    const stream = $('stream');
    const source = new EventSource(`/api/events?token=${encodeURIComponent(token)}`);
    source.addEventListener('open', () => { stream.dataset.state = 'open'; stream.textContent = 'events: live'; });
    source.addEventListener('error', () => { stream.dataset.state = 'error'; stream.textContent = 'events: reconnecting'; });
    source.addEventListener('message', (message) => {
      let event;
      try { event = JSON.parse(message.data); } catch (ignored) { return; }
      if (event && typeof event === 'object') handleEvent(event);
    });
  }

  // ------------------------------------------------------------------ start
  async function start() {
    $('device').addEventListener('change', (event) => {
      releaseEverything();  // a stop for the device being left
      device = event.target.value;
      showDeviceState();
      showMoveMode();
      showParameters();
    });
    $('reopen').addEventListener('click', () => { if (device !== null) reopen(device); });
    $('clear-log').addEventListener('click', () => $('log').replaceChildren());
    setUpPad();
    setUpPositions();
    setUpKeys();
    try {
      drawDriver(await api('/api/driver'));
    } catch (error) {
      showStatus(`driver: ${error.message}`);
    }
    await refreshDevices();
    await refreshKeptState();
    listen();
    document.body.dataset.ready = 'true';
  }

  start();
})();
