// The console page: an operator's panel over the server's state. It draws
// what the driver advertises and what the server holds of each device (its
// link and driver, parameters as set, presets and their names, the head's
// last known position), keeps that current from the event stream (whoever
// sent the command: another page, a script, ONVIF), sends the user's
// commands, and shows every event with the server's time, each command's
// outcome tied to it by the command's id and a refusal at the control that
// caused it.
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
  const KEY_SPEED = 50;         // arrows and + / -, before the speed limit
  const KEY_STEP = 5;           // arrows and + / - in position mode, a press
  const PRESET_PAGE = 50;       // grid cells a page: a driver may claim a thousand presets
  const LOG_LIMIT = 1000;       // entries shown and events kept for export
  const REFRESH_DELAY_MS = 120; // events in a burst ask for the devices' state once
  const GAMEPAD_DEAD_ZONE = 0.15;
  const SNAPSHOT_INTERVAL_MS = 2000;  // a camera's snapshot is asked for again this often
  // px per unit of a control's position. The driver lays its controls out
  // close together (a button at 0,0 and the next at 32,0); at one px per unit
  // a labelled button would cover its neighbour.
  const CONTROL_SCALE = 2;

  const token = new URLSearchParams(location.search).get('token') || '';
  const $ = (id) => document.getElementById(id);
  const text = (value) => String(value ?? '');
  const clamp = (value, low, high) => Math.max(low, Math.min(high, value));

  let devices = [];
  let device = null;        // id of the selected device
  let capabilities = {};
  const sentCommands = new Map();     // command id -> what the page sent, for the log
  const calledCommands = new Map();   // command id -> the driver call it made, for another's command
  const origins = new Map();          // command id -> the control that sent it, for its refusal
  const SENT_KEPT = 2000;             // ids remembered, the oldest forgotten first
  const positions = new Map();        // device -> {pan, tilt, zoom} the position controls show
  const positionMoves = new Map();    // device -> position moves of this page not yet ended
  const positionMoveIds = new Map();  // command id -> its device, while its outcome is awaited

  function element(tag, attributes = {}, content) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
    if (content !== undefined) node.textContent = String(content);
    return node;
  }

  function forgetOldest(map) {
    while (map.size > SENT_KEPT) map.delete(map.keys().next().value);
  }

  // ------------------------------------------------------------ problems
  // What is wrong now, by topic ("stream", "devices", "command 2", ...): the
  // newest is shown, and each goes as soon as its fault is gone.
  const problems = new Map();

  function problem(topic, message) {
    problems.delete(topic);
    if (message) problems.set(topic, message);
    const status = $('status');
    const newest = [...problems.values()].pop() || '';
    status.textContent = newest;
    status.classList.toggle('shown', Boolean(newest));
  }

  // A refusal shown at the control that sent the command, until that control
  // next succeeds, the user dismisses it, or (`because` the device was not
  // open: {device, refusal}) the device is open again.
  const DEVICE_STATE_REFUSALS = ['notOpen', 'linkDown'];

  function markRefused(control, message, because = null) {
    if (!control || !control.isConnected) return;
    control.classList.add('refused');
    control.dataset.refusal = message;
    if (because && DEVICE_STATE_REFUSALS.includes(because.refusal)) control.dataset.refusedWhileDown = because.device;
    else delete control.dataset.refusedWhileDown;
    let note = document.querySelector(`.refusal-note[data-for="${CSS.escape(control.id || '')}"]`);
    if (!control.id || !note) {
      if (!control.id) control.id = `control-${Math.random().toString(36).slice(2)}`;
      note = element('div', { class: 'refusal-note', role: 'alert', 'data-for': control.id, title: 'click to dismiss' });
      note.addEventListener('click', () => clearRefused(control));
      document.body.append(note);
    }
    note.textContent = message;
    const box = control.getBoundingClientRect();
    note.style.left = `${Math.max(4, box.left + window.scrollX)}px`;
    note.style.top = `${box.bottom + window.scrollY + 2}px`;
  }

  function clearRefused(control) {
    if (!control || !control.classList.contains('refused')) return;
    control.classList.remove('refused');
    delete control.dataset.refusal;
    delete control.dataset.refusedWhileDown;
    const note = document.querySelector(`.refusal-note[data-for="${CSS.escape(control.id)}"]`);
    if (note) note.remove();
  }

  // ------------------------------------------------------------ the server
  // A page left open while serve restarted holds a token the new server never
  // issued: every request is refused as unauthorized. Then nothing this page
  // does can work again, and the user needs the address the new serve printed.
  let serverGone = false;

  function serverRestarted() {
    if (serverGone) return;
    serverGone = true;
    releaseEverything();
    problem('stream', '');  // not away: replaced, which the banner says
    if (eventSource) eventSource.close();
    const stream = $('stream');
    stream.dataset.state = 'restarted';
    stream.textContent = 'events: server restarted';
    const banner = $('restarted');
    banner.hidden = false;
    document.body.dataset.server = 'restarted';
  }

  async function api(path, options = {}) {
    const headers = { Authorization: `Bearer ${token}` };
    if (options.body !== undefined) headers['Content-Type'] = 'application/json';
    const response = await fetch(path, { ...options, headers, cache: 'no-store' });
    if (!response.ok) {
      let message = `${response.status} ${response.statusText}`;
      let body = null;
      try { body = await response.json(); message += `: ${body.error}`; } catch (ignored) { /* not JSON */ }
      if (response.status === 401) serverRestarted();
      const error = new Error(message);
      error.body = body;
      error.status = response.status;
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
      case 'stop': return 'stop';
      default: return JSON.stringify(command);
    }
  }

  function positionMove(deviceId, command) {
    return command.kind === 'move' && movesOf(deviceId) === 'position';
  }

  function countPositionMove(deviceId, by) {
    positionMoves.set(deviceId, Math.max(0, (positionMoves.get(deviceId) || 0) + by));
  }

  // `origin`: the control the command came from, where its refusal shows.
  function send(command, origin) {
    if (serverGone) return;
    if (device === null) return problem('device', 'no device selected');
    const item = { device, command, origin };
    const last = outbox[outbox.length - 1];
    if (command.kind === 'move' && last && last.command.kind === 'move' && last.device === device) {
      outbox[outbox.length - 1] = item;
    } else {
      if (positionMove(device, command)) countPositionMove(device, 1);
      outbox.push(item);
    }
    pump();
  }

  // STOP: what this page still holds for the device is dropped and the stop
  // goes out next; the server stops the head whatever moved it.
  function stopDevice(origin) {
    if (device === null || serverGone) return;
    releaseEverything(false);
    for (let i = outbox.length - 1; i >= 0; --i) {
      const item = outbox[i];
      if (item.device === device && item.command.kind === 'move') {
        if (positionMove(item.device, item.command)) countPositionMove(item.device, -1);
        outbox.splice(i, 1);
      }
    }
    outbox.push({ device, command: { kind: 'stop' }, origin });
    pump();
  }

  async function stopAll(origin) {
    if (serverGone) return;
    releaseEverything(false);
    outbox.length = 0;
    positionMoves.clear();
    try {
      const answer = await api('/api/stop', { method: 'POST', body: '{}' });
      const refused = (answer.devices || []).filter((entry) => entry.outcome === 'refused');
      for (const entry of answer.devices || []) {
        if (typeof entry.id === 'number') remember(entry.id, { kind: 'stop' }, origin);
      }
      if (refused.length > 0) {
        markRefused(origin, refused.map((entry) => `#${text(entry.device)}: ${text(entry.error)}`).join('; '));
      } else {
        clearRefused(origin);
      }
      problem('stop', '');
    } catch (error) {
      markRefused(origin, `stop all refused: ${error.message}`);
    }
  }

  async function pump() {
    if (sending) return;
    sending = true;
    while (outbox.length > 0) {
      const item = outbox.shift();
      const at = encodeURIComponent(item.device);
      const stop = item.command.kind === 'stop';
      const counted = positionMove(item.device, item.command);
      try {
        const queued = stop ? await api(`/api/devices/${at}/stop`, { method: 'POST', body: '{}' })
                            : await api(`/api/devices/${at}/command`, { method: 'POST', body: JSON.stringify(item.command) });
        if (counted && typeof queued.id === 'number') positionMoveIds.set(queued.id, item.device);
        else if (counted) countPositionMove(item.device, -1);
        remember(queued.id, item.command, item.origin);
        if (queued.outcome === 'called') clearRefused(item.origin);
        problem(`command ${item.device}`, '');
      } catch (error) {
        if (counted) countPositionMove(item.device, -1);
        // Not taken, so never sent: said at the control. A refusal with an
        // id is an outcome: its event shows it in the log too.
        markRefused(item.origin, `${describe(item.command)} refused: ${error.message}`);
        if (error.body && typeof error.body.id === 'number') {
          remember(error.body.id, item.command, null);
        } else if (!serverGone) {
          logEntry({ type: 'refused', device: item.device, call: describe(item.command), message: error.message });
        }
      }
    }
    sending = false;
  }

  // The outcome of a command may come before its answer: its log entry is
  // told what the command was once the page knows, and a refusal already
  // seen is shown at its control.
  const outcomesSeen = new Map();  // command id -> its outcome event, for an answer that comes later

  function remember(id, command, origin) {
    if (typeof id !== 'number') return;
    sentCommands.set(id, describe(command));
    if (origin) origins.set(id, origin);
    forgetOldest(sentCommands);
    forgetOldest(origins);
    for (const what of document.querySelectorAll(`#log li[data-command="${id}"] .what`)) {
      what.textContent = sentCommands.get(id);
    }
    const seen = outcomesSeen.get(id);
    if (seen) settleOrigin(seen);
  }

  function settleOrigin(event) {
    const id = Number(event.command ?? event.id);
    const origin = origins.get(id);
    if (!origin) return;
    if (event.outcome === 'called') clearRefused(origin);
    else if (event.outcome === 'refused' || event.outcome === 'timedOut') {
      markRefused(origin, `${sentCommands.get(id) ?? 'command'} ${outcomeText(event)}`,
                  { device: text(event.device), refusal: text(event.refusal) });
    }
  }

  // ------------------------------------------------------------ movement
  // pad {pan, tilt}; zoom: number; gamepad {pan, tilt, zoom}: each a speed before the limit.
  const motion = { pad: null, zoom: null, gamepad: null, keys: new Set() };
  let ticker = null;

  function speedLimit() { return clamp(Number($('speed-limit').value) || 0, 0, 100) / 100; }

  function currentMove() {
    let pan = 0, tilt = 0, zoom = 0;
    if (motion.pad) ({ pan, tilt } = motion.pad);
    if (motion.gamepad) { pan += motion.gamepad.pan; tilt += motion.gamepad.tilt; zoom += motion.gamepad.zoom; }
    if (motion.keys.has('ArrowLeft')) pan -= KEY_SPEED;
    if (motion.keys.has('ArrowRight')) pan += KEY_SPEED;
    if (motion.keys.has('ArrowUp')) tilt += KEY_SPEED;
    if (motion.keys.has('ArrowDown')) tilt -= KEY_SPEED;
    if (motion.zoom !== null) zoom += motion.zoom;
    if (motion.keys.has('+')) zoom += KEY_SPEED;
    if (motion.keys.has('-')) zoom -= KEY_SPEED;
    const limit = speedLimit();
    const limited = (speed) => Math.round(clamp(speed, -MAX_SPEED, MAX_SPEED) * limit);
    return { pan: limited(pan), tilt: limited(tilt), zoom: limited(zoom) };
  }

  function sendMove(move) {
    $('move-readout').textContent = `speed pan ${move.pan} · tilt ${move.tilt} · zoom ${move.zoom}`;
    send({ kind: 'move', ...move, lease: MOVE_LEASE_S }, $('pad'));
  }

  // ------------------------------------------------------------ positions
  // For a device that takes absolute positions: each control stays where it
  // is put, every change sends the whole position, and nothing is sent on
  // release (a stop would mean "go to 0 0 0"). The controls start from where
  // the server says the head is, and follow it while this page sends nothing.
  const AXES = ['pan', 'tilt', 'zoom'];
  let positionHeld = false;  // a position slider under the pointer: the server's position waits

  function deviceById(deviceId) { return devices.find((entry) => entry.id === deviceId); }

  function movesOf(deviceId) {
    const d = deviceById(deviceId);
    return d && d.moves === 'position' ? 'position' : 'speed';
  }

  function positionMode() { return movesOf(device) === 'position'; }

  function positionOf(deviceId) {
    if (!positions.has(deviceId)) positions.set(deviceId, { pan: 0, tilt: 0, zoom: 0 });
    return positions.get(deviceId);
  }

  function showPosition() {
    const position = positionOf(device);
    for (const axis of AXES) {
      $(`position-${axis}`).value = String(position[axis]);
      const field = $(`position-${axis}-number`);
      if (document.activeElement !== field) field.value = String(position[axis]);
    }
    const d = deviceById(device);
    const known = d && d.position ? '' : ' (not known to the server)';
    $('move-readout').textContent = `pan ${position.pan} · tilt ${position.tilt} · zoom ${position.zoom}${known}`;
  }

  // The server's position for each position device, unless this page has a
  // move of its own on the way (the server's is older than what it shows).
  function adoptServerPositions() {
    for (const d of devices) {
      if (d.moves !== 'position' || !d.position) continue;
      if ((positionMoves.get(d.id) || 0) > 0 || (positionHeld && d.id === device)) continue;
      positions.set(d.id, { pan: Number(d.position.pan), tilt: Number(d.position.tilt), zoom: Number(d.position.zoom) });
    }
  }

  function sendPosition(origin) {
    const position = positionOf(device);
    for (const axis of AXES) {
      const input = $(`position-${axis}`);
      position[axis] = clamp(Math.round(position[axis]), Number(input.min), Number(input.max));
    }
    showPosition();
    send({ kind: 'move', ...position }, origin || $('position-controls'));
  }

  function showMoveMode() {
    const position = positionMode();
    $('speed-controls').hidden = position;
    $('position-controls').hidden = !position;
    $('move-panel').dataset.moves = position ? 'position' : 'speed';
    // A position device has no speed move to stop: it ends where it goes.
    $('stop').disabled = position;
    $('stop').title = position ? 'This device moves to positions: there is no move to stop' : 'Stop this device (Esc)';
    // Home only where the server names the device's home preset.
    const d = deviceById(device);
    const home = d && Number.isInteger(d.home) ? d.home : null;
    $('home').hidden = home === null;
    if (home !== null) $('home').title = `Go to the home preset, ${home}`;
    if (position) showPosition();
    else showSpeed();
  }

  // A speed device's move as the server has it (another operator's too),
  // while this page holds nothing.
  function showSpeed() {
    if (ticker !== null) return;
    const d = deviceById(device);
    const speed = d && d.speed;
    $('move-readout').textContent = speed ? `moving: pan ${speed.pan} · tilt ${speed.tilt} · zoom ${speed.zoom}` : 'still';
  }

  function setUpPositions() {
    for (const axis of AXES) {
      const input = $(`position-${axis}`);
      input.addEventListener('input', () => {
        if (device === null) return;
        positionOf(device)[axis] = Number(input.value);
        sendPosition(input);
      });
      input.addEventListener('pointerdown', () => { positionHeld = true; });
      for (const name of ['pointerup', 'pointercancel', 'lostpointercapture']) {
        input.addEventListener(name, () => { positionHeld = false; });
      }
      const field = $(`position-${axis}-number`);
      field.addEventListener('change', () => {
        if (device === null || field.value.trim() === '' || !Number.isFinite(Number(field.value))) return;
        positionOf(device)[axis] = Number(field.value);
        sendPosition(field);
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
  // last is let go, one stop (unless `stop` is false: STOP sends its own).
  function motionChanged(stop = true) {
    const held = motion.pad !== null || motion.zoom !== null || motion.gamepad !== null || motion.keys.size > 0;
    if (held && ticker === null) {
      sendMove(currentMove());
      ticker = setInterval(() => sendMove(currentMove()), MOVE_INTERVAL_MS);
    } else if (!held && ticker !== null) {
      clearInterval(ticker);
      ticker = null;
      if (stop) sendMove({ pan: 0, tilt: 0, zoom: 0 });
    }
  }

  function releaseEverything(stop = true) {
    motion.pad = null;
    motion.zoom = null;
    motion.gamepad = null;
    motion.keys.clear();
    $('pad').classList.remove('active');
    $('knob').style.transform = '';
    $('zoom').value = '0';
    motionChanged(stop);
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
    const limit = $('speed-limit');
    limit.addEventListener('input', () => { $('speed-limit-value').textContent = `${limit.value} %`; });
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
      } else if (event.key === 'Escape') {
        stopDevice($('stop'));
      } else if (/^[1-9]$/.test(event.key) && !event.repeat) {
        const preset = Number(event.key);
        const range = capabilities.presets;
        if (range && preset >= range.first && preset <= range.last) send({ kind: 'goto', preset }, presetButton(preset));
      }
    });
    document.addEventListener('keyup', (event) => {
      const key = moveKey(event);
      if (key && motion.keys.delete(key)) motionChanged();
    });
    // A key or button let go while the page was not looking must not leave the device moving.
    window.addEventListener('blur', () => releaseEverything());
    document.addEventListener('visibilitychange', () => { if (document.hidden) releaseEverything(); });
  }

  // A gamepad's left stick pans and tilts, its right stick's vertical zooms,
  // all at speed and under the lease as the pad's moves are; its first
  // button stops the device. Read as the Gamepad API has it: by polling.
  const gamepadButtonsDown = new Set();

  function readGamepads() {
    const pads = navigator.getGamepads ? [...navigator.getGamepads()].filter(Boolean) : [];
    const pad = pads[0];
    const named = pad ? `gamepad: ${pad.id}` : '';
    if ($('gamepad').textContent !== named) $('gamepad').textContent = named;
    if (!pad || positionMode() || serverGone) {
      if (motion.gamepad) { motion.gamepad = null; motionChanged(); }
      return;
    }
    const axis = (index) => {
      const value = Number(pad.axes[index]) || 0;
      return Math.abs(value) < GAMEPAD_DEAD_ZONE ? 0 : value;
    };
    const stopPressed = pad.buttons[0] && pad.buttons[0].pressed;
    if (stopPressed && !gamepadButtonsDown.has(0)) stopDevice($('stop'));
    if (stopPressed) gamepadButtonsDown.add(0); else gamepadButtonsDown.delete(0);
    const move = { pan: Math.round(axis(0) * MAX_SPEED), tilt: Math.round(-axis(1) * MAX_SPEED),
                   zoom: Math.round(-axis(3) * MAX_SPEED) };
    const still = move.pan === 0 && move.tilt === 0 && move.zoom === 0;
    if (stopPressed || still) {
      if (motion.gamepad) { motion.gamepad = null; motionChanged(!stopPressed); }
    } else {
      const was = motion.gamepad;
      motion.gamepad = move;
      if (!was) motionChanged();
    }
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
    setUpPresetPages(capabilities.presets);
    drawAux(capabilities.aux || []);
    drawParameters(capabilities.parameters || []);
    drawControls(capabilities.controls || []);
  }

  // ------------------------------------------------------------ presets
  // The grid shows one page of the driver's range; the pager and the number
  // field reach any preset of it, and the stored list (filtered) every stored one.
  let presetPage = 0;

  function presetPages(range) { return range ? Math.ceil((range.last - range.first + 1) / PRESET_PAGE) : 0; }

  function setUpPresetPages(range) {
    const pager = $('preset-pager');
    pager.hidden = presetPages(range) <= 1;
    $('preset-entry').hidden = !range;
    if (range) {
      for (const field of [$('preset-number')]) { field.min = range.first; field.max = range.last; }
    }
    drawPresets();
  }

  function presetButton(n) { return document.querySelector(`[data-preset="${n}"]`) || $('preset-go'); }

  function askToStore(n, origin) {
    // OK stores (under the name given, which may stay empty); Cancel sends nothing.
    const stored = storedPresets().find((preset) => preset.number === n);
    const name = window.prompt(`Store the current view as preset ${n}? Its name (may stay empty):`, stored ? stored.name : '');
    if (name !== null) send({ kind: 'store', preset: n, name: name.trim() }, origin);
  }

  function drawPresets() {
    const range = capabilities.presets;
    const grid = $('presets');
    grid.replaceChildren();
    if (!range) return grid.append(element('p', { class: 'hint' }, 'The driver offers no presets.'));
    presetPage = clamp(presetPage, 0, presetPages(range) - 1);
    const first = range.first + presetPage * PRESET_PAGE;
    const last = Math.min(range.last, first + PRESET_PAGE - 1);
    for (let n = first; n <= last; ++n) {
      const cell = element('div', { class: 'preset' });
      const go = element('button', { type: 'button', class: 'go', 'data-preset': n, title: `Go to preset ${n}` });
      go.append(element('span', { class: 'number' }, n), element('span', { class: 'name', 'data-preset-name': n }));
      go.addEventListener('click', () => send({ kind: 'goto', preset: n }, go));
      const store = element('button', { type: 'button', class: 'store', 'data-store': n,
                                        title: `Store the current view as preset ${n}` }, '✎');
      store.addEventListener('click', () => askToStore(n, store));
      cell.append(go, store);
      grid.append(cell);
    }
    $('preset-page').textContent = `${first}–${last} of ${range.first}–${range.last}`;
    $('preset-previous').disabled = presetPage === 0;
    $('preset-next').disabled = presetPage >= presetPages(range) - 1;
    showPresetNames();
  }

  function setUpPresets() {
    $('preset-previous').addEventListener('click', () => { --presetPage; drawPresets(); });
    $('preset-next').addEventListener('click', () => { ++presetPage; drawPresets(); });
    const number = () => {
      const range = capabilities.presets;
      const n = Number($('preset-number').value);
      if (!range || !Number.isInteger(n) || n < range.first || n > range.last) {
        markRefused($('preset-number'), range ? `a preset from ${range.first} to ${range.last}` : 'no presets');
        return null;
      }
      clearRefused($('preset-number'));
      return n;
    };
    $('preset-go').addEventListener('click', () => { const n = number(); if (n !== null) send({ kind: 'goto', preset: n }, $('preset-go')); });
    $('preset-store').addEventListener('click', () => { const n = number(); if (n !== null) askToStore(n, $('preset-store')); });
    $('stored-filter').addEventListener('input', showPresetNames);
  }

  function storedPresets() {
    const d = deviceById(device);
    return d && Array.isArray(d.presets) ? d.presets : [];
  }

  // The host's name only: the device keeps the preset it stored.
  async function renamePreset(n, button) {
    const stored = storedPresets().find((preset) => preset.number === n);
    const name = window.prompt(`Preset ${n}'s new name:`, stored ? stored.name : '');
    if (name === null) return;
    try {
      await api(`/api/devices/${encodeURIComponent(device)}/presets/${n}/name`,
                { method: 'POST', body: JSON.stringify({ name: name.trim() }) });
      clearRefused(button);
    } catch (error) {
      markRefused(button, `rename refused: ${error.message}`);
    }
    refreshDevices();
  }

  async function forgetPreset(n, button) {
    if (!window.confirm(`Forget preset ${n} here? The device keeps what it stored; the host forgets its name and place.`)) return;
    try {
      await api(`/api/devices/${encodeURIComponent(device)}/presets/${n}`, { method: 'DELETE' });
    } catch (error) {
      markRefused(button, `forget refused: ${error.message}`);
    }
    refreshDevices();
  }

  // The selected device's stored presets: their names in the grid, and all of
  // them (a preset outside the page shown too) in the list below it.
  function showPresetNames() {
    const stored = new Map(storedPresets().map((preset) => [preset.number, text(preset.name)]));
    for (const label of document.querySelectorAll('[data-preset-name]')) {
      const n = Number(label.dataset.presetName);
      label.textContent = stored.get(n) ?? '';
      const go = label.parentElement;
      go.classList.toggle('stored', stored.has(n));
      go.title = stored.has(n) ? `Go to preset ${n}${stored.get(n) ? ` (${stored.get(n)})` : ''}` : `Go to preset ${n}`;
    }
    const filter = $('stored-filter').value.trim().toLowerCase();
    const shown = [...stored].filter(([n, name]) => !filter || String(n) === filter || name.toLowerCase().includes(filter));
    $('stored-filter').hidden = stored.size < 10;
    $('stored-none').hidden = stored.size > 0;
    const list = $('stored-presets');
    const listed = JSON.stringify([device, shown]);
    if (list.dataset.shown === listed) return;
    list.dataset.shown = listed;
    list.replaceChildren(...shown.map(([n, name]) => {
      const item = element('li', { 'data-stored': n });
      const go = element('button', { type: 'button', title: `Go to preset ${n}` }, n);
      go.addEventListener('click', () => send({ kind: 'goto', preset: n }, go));
      const rename = element('button', { type: 'button', class: 'rename', 'data-rename': n, title: `Rename preset ${n}` }, 'Rename');
      rename.addEventListener('click', () => renamePreset(n, rename));
      const forget = element('button', { type: 'button', class: 'forget', 'data-forget': n, title: `Forget preset ${n}` }, '✕');
      forget.addEventListener('click', () => forgetPreset(n, forget));
      item.append(go, element('span', { class: 'name' }, name || '(no name)'), rename, forget);
      return item;
    }));
  }

  function drawAux(functions) {
    const box = $('aux');
    box.replaceChildren();
    for (const aux of functions) {
      const button = element('button', { type: 'button', 'data-aux': aux.index, title: `aux ${aux.index}` }, aux.name);
      button.addEventListener('click', () => send({ kind: 'aux', index: aux.index }, button));
      box.append(button);
    }
    if (functions.length === 0) box.append(element('span', { class: 'hint' }, 'none'));
  }

  // ------------------------------------------------------------ parameters
  function drawParameters(parameters) {
    const form = $('parameters');
    form.replaceChildren();
    parameters.forEach((parameter, i) => {
      const id = `parameter-${i}`;
      const input = element('input', { id, type: 'text', 'data-parameter': parameter.name, spellcheck: 'false' });
      input.value = parameter.default;
      input.addEventListener('change', () => {
        input.classList.remove('corrected');
        send({ kind: 'event', name: parameter.name, value: input.value }, input);
      });
      form.append(element('label', { for: id }, parameter.name), input);
    });
    form.addEventListener('submit', (event) => event.preventDefault());
  }

  function parameterInput(name) {
    return [...document.querySelectorAll('[data-parameter]')].find((input) => input.dataset.parameter === name);
  }

  // The selected device's parameters as the server has them set (the
  // default where none was), but for a field the user is typing into.
  function showParameters(fresh = false) {
    const d = deviceById(device);
    const values = new Map((d && Array.isArray(d.parameters) ? d.parameters : []).map((p) => [p.name, text(p.value)]));
    for (const parameter of capabilities.parameters || []) {
      const input = parameterInput(parameter.name);
      if (!input || document.activeElement === input) continue;
      const value = values.has(parameter.name) ? values.get(parameter.name) : parameter.default;
      if (fresh || input.value !== value) input.classList.remove('corrected');
      input.value = value;
      input.dataset.set = values.has(parameter.name) ? 'server' : 'default';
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
        node.addEventListener('click', () => send({ kind: 'control', id: control.id, value: '1' }, node));
      } else if (control.type === 'textbox') {
        node = element('input', { type: 'text', placeholder: caption, title: `control ${control.id}`, 'aria-label': caption });
        node.addEventListener('change', () => send({ kind: 'control', id: control.id, value: node.value }, node));
      } else if (control.type === 'combobox') {
        node = element('select', { title: `control ${control.id}`, 'aria-label': caption });
        const prompt = element('option', { value: '', disabled: '' }, caption);
        prompt.selected = true;
        node.append(prompt, ...(control.choices || []).map((choice) => element('option', { value: choice.key }, choice.text)));
        node.addEventListener('change', () => send({ kind: 'control', id: control.id, value: node.value }, node));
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
  // The devices' state, asked again once after a burst of events.
  let refreshTimer = null;

  function refreshSoon() {
    if (refreshTimer === null) refreshTimer = setTimeout(() => { refreshTimer = null; refreshDevices(); }, REFRESH_DELAY_MS);
  }

  async function refreshDevices() {
    if (serverGone) return;
    try {
      devices = await api('/api/devices');
      problem('devices', '');
    } catch (error) {
      return problem('devices', `devices: ${error.message}`);
    }
    const picker = $('device');
    const chosen = device;
    // The same devices keep their options (a picker open in the user's hand stays open); only their texts change.
    // A display name (serve's --name, or a --config file's) leads where there is one.
    const label = (d) => `${d.id} · ${d.name ? `${d.name} · ` : ''}${d.model} · ${d.uri} · ${d.link} · driver ${d.driver}`;
    const options = [...picker.options];
    if (options.length === devices.length && options.every((option, i) => option.value === devices[i].id)) {
      options.forEach((option, i) => { if (option.textContent !== label(devices[i])) option.textContent = label(devices[i]); });
    } else {
      picker.replaceChildren(...devices.map((d) => element('option', { value: d.id, 'data-device': d.id }, label(d))));
    }
    device = devices.some((d) => d.id === chosen) ? chosen : (devices[0] ? devices[0].id : null);
    if (device !== null) picker.value = device;
    for (const d of devices) {
      // A device that is open again is no longer a problem, nor what it refused while it was not.
      if (d.link === 'down' || d.driver !== 'open') continue;
      problem(`device ${d.id}`, '');
      for (const control of document.querySelectorAll('[data-refused-while-down]')) {
        if (control.dataset.refusedWhileDown === d.id) clearRefused(control);
      }
    }
    adoptServerPositions();
    showDevice(chosen !== device);
    drawLogDevices();
  }

  // The selected device's camera snapshot, where serve names one (--snapshot),
  // loaded again every few seconds; the image keeps the last one that came.
  let snapshotTimer = null;

  function showSnapshot() {
    const d = deviceById(device);
    const uri = d && typeof d.snapshot === 'string' && /^https?:\/\//.test(d.snapshot) ? d.snapshot : null;
    const panel = $('snapshot-panel');
    if (panel.dataset.uri === (uri || '')) return;
    panel.dataset.uri = uri || '';
    panel.hidden = uri === null;
    clearInterval(snapshotTimer);
    snapshotTimer = null;
    if (uri === null) return $('snapshot').removeAttribute('src');
    const load = () => {
      const fresh = new Image();
      fresh.referrerPolicy = 'no-referrer';
      fresh.addEventListener('load', () => {
        $('snapshot').src = fresh.src;
        panel.dataset.state = 'loaded';
        panel.dataset.loads = String(Number(panel.dataset.loads || 0) + 1);
        $('snapshot-time').textContent = clockText(Date.now());
      });
      fresh.addEventListener('error', () => {
        panel.dataset.state = 'failed';
        $('snapshot-time').textContent = 'not reachable';
      });
      fresh.src = `${uri}${uri.includes('?') ? '&' : '?'}_=${Date.now()}`;
    };
    load();
    snapshotTimer = setInterval(load, SNAPSHOT_INTERVAL_MS);
  }

  // Everything the panel shows of the selected device.
  function showDevice(fresh) {
    showSnapshot();
    showDeviceState();
    showMoveMode();
    showParameters(fresh);
    showPresetNames();
  }

  function selectDevice(id) {
    releaseEverything();  // a stop for the device being left
    device = id;
    adoptServerPositions();
    showDevice(true);
  }

  // Redrawn only when it changed: what is shown stays the same element while it reads the same.
  function showDeviceState() {
    const state = $('device-state');
    const d = deviceById(device);
    const shown = d ? JSON.stringify([d.id, d.model, d.link, d.driver, d.fault]) : '';
    if (state.dataset.shown === shown) return;
    state.dataset.shown = shown;
    state.replaceChildren();
    if (!d) return;
    state.append(element('span', { class: 'model', 'data-model': d.model ?? '' }, text(d.model)),
                 element('span', { class: `link state-${d.link}`, 'data-link': d.link }, `link ${d.link}`),
                 element('span', { class: `driver state-${d.driver}`, 'data-driver': d.driver }, `driver ${d.driver}`));
    if (d.fault) state.append(element('span', { class: 'fault' }, d.fault));
  }

  async function reopen(deviceId, origin) {
    try {
      await api(`/api/devices/${encodeURIComponent(deviceId)}/reopen`, { method: 'POST', body: '{}' });
      clearRefused(origin);
    } catch (error) {
      markRefused(origin, `reopen refused: ${error.message}`);
    }
    refreshDevices();
  }

  // ------------------------------------------------------------------- log
  // Every event kept (for the export and a filter's change), the entries
  // drawn from them; while paused, new ones wait to be drawn.
  const kept = [];
  let paused = false;
  let waitingWhilePaused = 0;

  function clockText(time) {
    const at = new Date(time);
    return `${at.toLocaleTimeString([], { hour12: false })}.${String(at.getMilliseconds()).padStart(3, '0')}`;
  }

  function outcomeText(event) {
    switch (text(event.outcome)) {
      case 'called': {
        let told = `called → ${text(event.result)}`;
        const sent = Array.isArray(event.sent) ? event.sent.length : 0;
        if (sent > 0) told += event.delivered === false ? ', not delivered' : ', delivered';
        return told;
      }
      case 'refused':
        return `refused (${text(event.refusal)}${event.result !== undefined ? ` ${text(event.result)}` : ''}): ${text(event.error)}`;
      case 'replaced': return `replaced by #${text(event.by)} before it was sent`;
      case 'timedOut': return `timed out: ${text(event.error)}`;
      default: return text(event.outcome);
    }
  }

  // Members a kind's line does not show, as name=value: no event reads as raw JSON.
  function restOf(event, shown) {
    const skip = new Set(['type', 'device', 'command', 'time', ...shown]);
    return Object.entries(event).filter(([name]) => !skip.has(name))
      .map(([name, value]) => `${name}=${typeof value === 'object' ? JSON.stringify(value) : text(value)}`).join(' ');
  }

  function drawEntry(event) {
    const type = text(event.type ?? 'unknown');
    const entry = element('li', { 'data-type': type });
    if (event.device !== undefined) entry.dataset.device = text(event.device);
    const time = typeof event.time === 'number' ? event.time : event.pageTime;
    entry.append(element('span', { class: 'time', 'data-time': time, title: typeof event.time === 'number'
                                     ? "the server's time" : "the page's time (not from the server)" }, clockText(time)),
                 element('span', { class: 'dev' }, `#${event.device ?? '-'}`),
                 element('span', { class: 'kind' }, type));
    const bytes = (hex, shown) => [element('span', { class: 'hex' }, text(hex)), ' ',
                                   element('span', { class: 'text' }, `"${text(shown)}"`)];
    const message = (content) => entry.append(element('span', { class: 'message' }, content));
    switch (type) {
      case 'call':
        message(`${text(event.call)} → ${text(event.result)}`);
        break;
      case 'callback':
        if (event.kind === 'setParameter') {
          message(`setParameter ${text(event.name)} = ${text(event.value)}`);
          break;
        }
        entry.append(element('span', { class: 'message' }, `${text(event.kind)} `), ...bytes(event.hex, event.text));
        if (event.logOnly === true) entry.append(element('span', { class: 'logonly' }, '  log only (no device)'));
        else if (event.delivered === false) entry.append(element('span', { class: 'undelivered' }, `  not delivered ${text(event.message)}`));
        else if (event.delivered === true) entry.append(element('span', { class: 'delivered' }, '  delivered'));
        break;
      case 'received':
        entry.append(element('span', { class: 'message' }, 'from device '), ...bytes(event.hex, event.text));
        break;
      case 'fault': {
        message(text(event.message ?? event.fault));
        const button = element('button', { type: 'button', 'data-reopen': text(event.device) }, 'Reopen');
        button.addEventListener('click', () => reopen(text(event.device), button));
        entry.append(button);
        break;
      }
      case 'refused':
        message(`${text(event.call)} not sent: ${text(event.message)}`);
        break;
      case 'link':
        message(`${text(event.state ?? event.link)} ${text(event.message)}`);
        break;
      case 'dropped':
        message(`${text(event.count)} events of this device not shown: it sent them faster than the page read`);
        break;
      case 'parameter':
        message(`${text(event.name)} set to ${text(event.value)} by the driver${event.message ? ` (${text(event.message)})` : ''}`);
        break;
      case 'restored':
        message(`${text(event.name)} = ${text(event.value)} sent again after the reopen${event.message ? `: ${text(event.message)}` : ''}`);
        break;
      case 'keptState':
        message(`state file ${text(event.state)}${event.message ? `: ${text(event.message)}` : ''}`);
        break;
      case 'reopened':
      case 'notice':
        message(text(event.message));
        break;
      case 'outcome': {
        const id = Number(event.command ?? event.id);
        const outcome = text(event.outcome);
        entry.dataset.command = String(id);
        entry.dataset.outcome = outcome;
        entry.append(element('span', { class: 'command' }, `#${id}`), ' ',
                     element('span', { class: 'what' }, sentCommands.get(id) ?? calledCommands.get(id) ?? 'command'), ' ',
                     element('span', { class: `message outcome-${outcome}` }, outcomeText(event)));
        break;
      }
      default:
        message(restOf(event, []));
    }
    if (event.command !== undefined && type !== 'outcome') entry.dataset.command = text(event.command);
    return entry;
  }

  function shownByFilter(event) {
    const byDevice = $('log-device').value;
    const byKind = $('log-kind').value;
    return (!byDevice || text(event.device) === byDevice) && (!byKind || text(event.type) === byKind);
  }

  function appendEntries(events) {
    const log = $('log');
    const atBottom = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
    for (const event of events) if (shownByFilter(event)) log.append(drawEntry(event));
    while (log.children.length > LOG_LIMIT) log.firstElementChild.remove();
    if (atBottom) log.scrollTop = log.scrollHeight;
  }

  function redrawLog() {
    $('log').replaceChildren();
    waitingWhilePaused = 0;
    appendEntries(kept);
    showPaused();
  }

  function logEntry(event) {
    if (typeof event.time !== 'number') event.pageTime = Date.now();
    kept.push(event);
    if (kept.length > LOG_LIMIT) kept.shift();
    if (!logKinds.has(text(event.type))) { logKinds.add(text(event.type)); drawLogKinds(); }
    if (paused) { ++waitingWhilePaused; return showPaused(); }
    appendEntries([event]);
  }

  function showPaused() {
    $('pause-log').textContent = paused ? `Resume (${waitingWhilePaused} new)` : 'Pause';
    $('pause-log').setAttribute('aria-pressed', String(paused));
  }

  const logKinds = new Set();

  function drawLogKinds() {
    const picker = $('log-kind');
    const chosen = picker.value;
    picker.replaceChildren(element('option', { value: '' }, 'every kind'),
                           ...[...logKinds].sort().map((kind) => element('option', { value: kind }, kind)));
    picker.value = chosen;
  }

  function drawLogDevices() {
    const picker = $('log-device');
    const chosen = picker.value;
    if (picker.options.length === devices.length + 1 &&
        devices.every((d, i) => picker.options[i + 1].value === d.id)) return;
    picker.replaceChildren(element('option', { value: '' }, 'every device'),
                           ...devices.map((d) => element('option', { value: d.id }, `#${d.id}`)));
    picker.value = devices.some((d) => d.id === chosen) ? chosen : '';
  }

  // The kept events as JSON lines, as the server sent them (the page's own
  // entries with their pageTime).
  function exportLog() {
    const lines = kept.filter(shownByFilter).map((event) => JSON.stringify(event)).join('\n');
    const link = element('a', { href: URL.createObjectURL(new Blob([lines ? `${lines}\n` : ''], { type: 'application/x-ndjson' })),
                                download: `ptz-console-${new Date().toISOString().replace(/[:.]/g, '-')}.jsonl` });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 1000);
  }

  function setUpLog() {
    $('clear-log').addEventListener('click', () => { kept.length = 0; redrawLog(); });
    $('pause-log').addEventListener('click', () => {
      paused = !paused;
      if (!paused) redrawLog(); else showPaused();
    });
    $('export-log').addEventListener('click', exportLog);
    $('log-device').addEventListener('change', redrawLog);
    $('log-kind').addEventListener('change', redrawLog);
  }

  // ------------------------------------------------------------ events
  function handleEvent(event) {
    if (event.type === 'call' && typeof event.command === 'number' && !calledCommands.has(event.command)) {
      calledCommands.set(event.command, text(event.call).replace(/^pddll_/, '').replace(/\(handle, ?/, '('));
      forgetOldest(calledCommands);
    }
    logEntry(event);
    if (event.type === 'outcome') {
      const id = Number(event.command ?? event.id);
      outcomesSeen.set(id, event);
      forgetOldest(outcomesSeen);
      settleOrigin(event);
      const movedDevice = positionMoveIds.get(id);
      if (movedDevice !== undefined) {
        positionMoveIds.delete(id);
        countPositionMove(movedDevice, -1);
      }
    }
    if (event.type === 'parameter' && typeof event.name === 'string' && text(event.device) === device) {
      const input = parameterInput(event.name);
      if (input) {
        input.value = text(event.value);
        input.classList.add('corrected');
        input.title = 'corrected by the driver';
      }
    }
    if (event.type === 'fault') problem(`device ${text(event.device)}`, `device ${text(event.device)}: ${text(event.message)}`);
    if (event.type === 'link' && event.state === 'down') {
      problem(`device ${text(event.device)}`, `device ${text(event.device)}: link down ${text(event.message)}`);
    }
    if (event.type === 'keptState') showKeptState(event.state !== 'failing', text(event.message));
    // What the server holds may have changed, by this page or anyone's command.
    if (['outcome', 'parameter', 'restored', 'link', 'fault', 'reopened', 'notice'].includes(event.type)) refreshSoon();
  }

  // ------------------------------------------------------------ the state file
  // A banner while the state file (--state) cannot be written: what the
  // devices keep would be lost at the next start. It stays until a write succeeds.
  function showKeptState(isKept, why) {
    const banner = $('kept-state');
    banner.textContent = isKept ? '' : why;
    banner.hidden = isKept;
  }

  async function refreshKeptState() {
    try {
      const status = await api('/api/state');
      showKeptState(status.kept !== false, `the state is not kept: ${text(status.error)}`);
      problem('state', '');
    } catch (error) {
      problem('state', `state: ${error.message}`);
    }
  }

  // The stream reconnects by itself; whether the server is only away or
  // was restarted (this page's token refused) a request tells.
  let eventSource = null;

  function listen() {
    const stream = $('stream');
    eventSource = new EventSource(`/api/events?token=${encodeURIComponent(token)}`);
    let wasOpen = false;
    eventSource.addEventListener('open', () => {
      stream.dataset.state = 'open';
      stream.textContent = 'events: live';
      problem('stream', '');
      if (wasOpen) { refreshDevices(); refreshKeptState(); }
      wasOpen = true;
    });
    eventSource.addEventListener('error', async () => {
      if (serverGone) return;
      stream.dataset.state = 'error';
      stream.textContent = 'events: reconnecting';
      try {
        await api('/api/state');
      } catch (error) {
        if (!serverGone) problem('stream', `the server does not answer: ${error.message}`);
      }
    });
    eventSource.addEventListener('message', (message) => {
      let event;
      try { event = JSON.parse(message.data); } catch (ignored) { return; }
      if (event && typeof event === 'object') handleEvent(event);
    });
  }

  // ------------------------------------------------------------------ start
  async function start() {
    $('device').addEventListener('change', (event) => selectDevice(event.target.value));
    $('reopen').addEventListener('click', () => { if (device !== null) reopen(device, $('reopen')); });
    $('stop').addEventListener('click', () => stopDevice($('stop')));
    $('home').addEventListener('click', () => {
      const d = deviceById(device);
      if (d && Number.isInteger(d.home)) send({ kind: 'goto', preset: d.home }, $('home'));
    });
    $('stop-all').addEventListener('click', () => stopAll($('stop-all')));
    setUpPad();
    setUpPositions();
    setUpKeys();
    setUpPresets();
    setUpLog();
    setInterval(readGamepads, MOVE_INTERVAL_MS);
    try {
      drawDriver(await api('/api/driver'));
    } catch (error) {
      problem('driver', `driver: ${error.message}`);
    }
    await refreshDevices();
    await refreshKeptState();
    listen();
    document.body.dataset.ready = 'true';
  }

  start();
})();
