#!/usr/bin/env node
// `ptzhost serve --onvif` with our driver and a simulated device, driven by
// npm `onvif` (a client this project did not write): name-only SetPresets
// one after another each get a number our driver takes (it refuses 2) until
// the range is spent; and the client's PullPoint receives the device's link
// going down when the ptzdevice it talks to stops. Everything on 127.0.0.1;
// every wait bounded.
//   serve_events_test.js PTZHOST DRIVER PTZDEVICE NODE_MODULES
'use strict';
const {spawn} = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const [ptzhost, driver, ptzdevice, modules] = process.argv.slice(2);
const {Cam} = require(path.join(modules, 'onvif'));
const WAIT_MS = 10000;

const failures = [];
function expect(what, actual, expected) {
    const a = JSON.stringify(actual), e = JSON.stringify(expected);
    if (a !== e) failures.push(`${what}: ${a}, not ${e}`);
}

// Starts a program and resolves with it and the first match of `pattern` in what it prints.
function startPrinting(program, args, pattern) {
    return new Promise((resolve, reject) => {
        const child = spawn(program, args, {stdio: ['ignore', 'pipe', 'pipe']});
        let out = '';
        const timer = setTimeout(() => reject(new Error(`${path.basename(program)} printed no ${pattern} in ${WAIT_MS} ms: ${out}`)), WAIT_MS);
        const look = (chunk) => {
            out += chunk;
            const found = out.match(pattern);
            if (found && !child.found) {
                clearTimeout(timer);
                child.found = found;
                resolve(child);
            }
        };
        child.stdout.on('data', look);
        child.stderr.on('data', look);
        child.on('error', reject);
    });
}

function ended(child) {
    return new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) return resolve();
        child.on('exit', () => resolve());
        child.kill('SIGTERM');
    });
}

const call = (cam, method, ...args) => new Promise((resolve, reject) => {
    cam[method](...args, (error, result) => (error ? reject(error) : resolve(result)));
});

// The event's topic leaf, its source's profile, its state and its operation: "LinkState profile_1 down Changed".
function shown(event) {
    const topic = String(event.topic._ || event.topic).split('/').pop();
    const message = event.message.message;
    const item = (part) => [].concat(message[part].simpleItem)[0].$;
    return `${topic} ${item('source').Value} ${item('data').Value} ${message.$.PropertyOperation}`;
}

// Resolves once an event shown as `wanted` came (or rejects after the wait).
function eventCame(events, wanted) {
    return new Promise((resolve, reject) => {
        const deadline = Date.now() + WAIT_MS;
        const look = () => {
            if (events.includes(wanted)) return resolve();
            if (Date.now() > deadline) return reject(new Error(`no event "${wanted}" within ${WAIT_MS} ms: ${JSON.stringify(events)}`));
            setTimeout(look, 20);
        };
        look();
    });
}

async function main() {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'serve-events-'));
    const credentials = path.join(folder, 'credentials');
    fs.writeFileSync(credentials, 'operator:correct horse\n');
    const device = await startPrinting(ptzdevice, ['--listen', '127.0.0.1:0'], /listening on 127\.0\.0\.1:(\d+)/);
    const serve = await startPrinting(ptzhost, ['serve', driver, '--listen', '127.0.0.1:0', '--device', `tcp:127.0.0.1:${device.found[1]}`,
                                                '--onvif', '127.0.0.1:0', '--onvif-user-file', credentials],
                                      /ONVIF device service at (http:\/\/127\.0\.0\.1:(\d+)\S*)/);
    let cam;
    try {
        const address = new URL(serve.found[1]);
        cam = await new Promise((resolve, reject) => {
            const made = new Cam({hostname: address.hostname, port: Number(address.port), username: 'operator',
                                  password: 'correct horse', path: address.pathname, timeout: 10000},
                                 (error) => (error ? reject(new Error(`connect: ${error.message}`)) : resolve(made)));
        });
        // Our driver's range is 1..22 and it refuses 2: 21 names stored, the 22nd has no number left.
        const tokens = [];
        for (let i = 1; i <= 21; ++i) {
            const answer = await call(cam, 'setPreset', {presetName: `Spot ${i}`, profileToken: 'profile_1'});
            tokens.push(answer[0].setPresetResponse[0].presetToken[0]);
        }
        const expected = [1, ...Array.from({length: 20}, (_, i) => i + 3)].map(String);
        expect('the tokens of 21 name-only SetPresets', tokens, expected);
        const last = await call(cam, 'setPreset', {presetName: 'One too many', profileToken: 'profile_1'}).then(
            () => 'stored', (error) => error.message);
        // npm `onvif` shows a fault's reason only (its codes, TooManyPresets, are held in services_test).
        expect('the 22nd name-only SetPreset', last, 'ONVIF SOAP Fault: every preset number is stored or refused by the driver');
        const presets = await call(cam, 'getPresets', {profileToken: 'profile_1'});
        expect('the presets stored', Object.keys(presets).length, 21);

        const events = [];
        cam.on('event', (event) => events.push(shown(event)));
        await eventCame(events, 'LinkState profile_1 up Initialized');
        expect('the driver, as the pull point began', events.includes('DriverState profile_1 open Initialized'), true);
        await ended(device);
        await eventCame(events, 'LinkState profile_1 down Changed');
        cam.removeAllListeners('event');
    } catch (error) {
        failures.push(error.message);
    }
    await ended(device);
    await ended(serve);
    fs.rmSync(folder, {recursive: true});
    for (const failure of failures) console.log('FAIL:', failure);
    if (failures.length) process.exit(1);
    console.log('npm onvif: 21 name-only presets stored past the number the driver refuses; the link-down event pulled');
    process.exit(0);
}

main();
