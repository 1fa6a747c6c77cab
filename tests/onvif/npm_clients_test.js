#!/usr/bin/env node
// Two ONVIF client libraries from npm this project did not write, npm
// `onvif` and `node-onvif`, against the endpoint over the tests' fake core
// (onvif_demo --video: device 1 with a stream, a snapshot and home preset 7):
// `onvif`'s connect() keeps both profiles and GetStreamUri gives the
// configured URI; `node-onvif` reads the configured ranges and the stream;
// each move, stop, store and recall reaches the right device.
//   npm_clients_test.js ONVIF_DEMO NODE_MODULES
'use strict';
const {spawn} = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const [demo, modules] = process.argv.slice(2);
const {Cam} = require(path.join(modules, 'onvif'));
const NodeOnvif = require(path.join(modules, 'node-onvif'));

const failures = [];
function expect(what, actual, expected) {
    const a = JSON.stringify(actual), e = JSON.stringify(expected);
    if (a !== e) failures.push(`${what}: ${a}, not ${e}`);
}

function startDemo(credentials) {
    return new Promise((resolve, reject) => {
        const child = spawn(demo, [credentials, '--video'], {stdio: ['pipe', 'pipe', 'inherit']});
        let out = '';
        const timer = setTimeout(() => reject(new Error('onvif_demo said nothing in 10 s')), 10000);
        child.stdout.on('data', (chunk) => {
            out += chunk;
            const line = out.match(/^device_service (\S+)\n/);
            if (line && !child.url) {
                clearTimeout(timer);
                child.url = line[1];
                resolve(child);
            }
        });
        child.on('error', reject);
    });
}

function finishDemo(child) {
    return new Promise((resolve) => {
        let out = '';
        child.stdout.removeAllListeners('data');
        child.stdout.on('data', (chunk) => { out += chunk; });
        child.on('close', () => resolve(out.split('\n').filter((line) => line && !line.startsWith('device_service'))));
        child.stdin.end();
    });
}

const call = (cam, method, ...args) => new Promise((resolve, reject) => {
    cam[method](...args, (error, result) => (error ? reject(new Error(`${method}: ${error.message}`)) : resolve(result)));
});

async function withOnvif(url) {
    const address = new URL(url);
    const cam = await new Promise((resolve, reject) => {
        const made = new Cam({hostname: address.hostname, port: Number(address.port), username: 'operator',
                              password: 'correct horse', path: address.pathname, timeout: 10000},
                             (error) => (error ? reject(new Error(`connect: ${error.message}`)) : resolve(made)));
    });
    expect('onvif: the profiles kept by connect()', cam.profiles.map((p) => p.$.token), ['profile_1', 'profile_2']);
    expect('onvif: the default profile', cam.activeSource && cam.activeSource.profileToken, 'profile_1');
    const stream = await call(cam, 'getStreamUri', {protocol: 'RTSP', profileToken: 'profile_1'});
    expect('onvif: the stream URI', stream.uri, 'rtsp://192.0.2.10:554/main');
    const snapshot = await call(cam, 'getSnapshotUri', {profileToken: 'profile_1'});
    expect('onvif: the snapshot URI', snapshot.uri, 'http://192.0.2.10/snapshot.jpg');
    await call(cam, 'continuousMove', {x: 0.5, y: -0.25, zoom: 0, profileToken: 'profile_1'});
    await call(cam, 'stop', {profileToken: 'profile_1', panTilt: true, zoom: true});
    await call(cam, 'setPreset', {presetName: 'Door', profileToken: 'profile_1'});
    const presets = await call(cam, 'getPresets', {profileToken: 'profile_1'});
    expect('onvif: the presets stored', Object.keys(presets), ['Door']);
    await call(cam, 'gotoPreset', {preset: String(presets.Door), profileToken: 'profile_1'});
    await call(cam, 'setHomePosition', {profileToken: 'profile_1'});
    await call(cam, 'gotoHomePosition', {profileToken: 'profile_1'});
    await call(cam, 'absoluteMove', {x: 0.5, y: 0.1, zoom: 0.3, profileToken: 'profile_2'});
}

async function withNodeOnvif(url) {
    const device = new NodeOnvif.OnvifDevice({xaddr: url, user: 'operator', pass: 'correct horse'});
    await device.init();
    const profile = device.getCurrentProfile();
    expect('node-onvif: the profile', profile.token, 'profile_1');
    expect('node-onvif: the pan range', profile.ptz.range.x, {min: -1, max: 1});
    expect('node-onvif: the tilt range', profile.ptz.range.y, {min: -1, max: 1});
    expect('node-onvif: the zoom range', profile.ptz.range.z, {min: 0, max: 1});
    expect('node-onvif: the video', [profile.video.encoder.encoding, profile.video.encoder.resolution.width,
                                     profile.video.encoder.framerate], ['H264', 1280, 30]);
    expect('node-onvif: the stream', profile.stream.rtsp, 'rtsp://192.0.2.10:554/main');
    await device.ptzMove({speed: {x: 1, y: 0, z: 0}, timeout: 60});
    await device.ptzStop();
}

async function main() {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'npm-onvif-'));
    const credentials = path.join(folder, 'credentials');
    fs.writeFileSync(credentials, 'operator:correct horse\n');
    const child = await startDemo(credentials);
    try {
        await withOnvif(child.url);
        await withNodeOnvif(child.url);
    } catch (error) {
        failures.push(error.message);
    }
    const submitted = await finishDemo(child);
    fs.rmSync(folder, {recursive: true});
    expect('what reached the devices', submitted,
           ['profile_1 move 50 -25 0', 'profile_1 move 0 0 0', 'profile_1 store 1 Door', 'profile_1 goto 1',
            'profile_1 store 7 Home', 'profile_1 goto 7', 'profile_2 move 50 10 30', 'profile_1 move 100 0 0',
            'profile_1 move 0 0 0']);
    for (const failure of failures) console.log('FAIL:', failure);
    if (failures.length) process.exit(1);
    console.log(`npm onvif and node-onvif: every call answered; ${submitted.length} commands reached their devices`);
}

main();
