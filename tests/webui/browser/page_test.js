// The bridge's page in Debian's headless Chromium, driven by playwright-core,
// against the bridge test program and its simulated camera on loopback.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const BRIDGE = process.env.KIV_WEBUI_BRIDGE;
const CHROMIUM = process.env.KIV_CHROMIUM || '/usr/bin/chromium';
const ARTIFACTS = process.env.KIV_WEBUI_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-webui-artifacts-'));

let context;
let profileDir;
const bridges = [];

// Starts the bridge test program; resolves with its base URL once it listens.
// setpriv makes the kernel kill it when this test process dies first.
function startBridge(args) {
  return new Promise((resolve, reject) => {
    const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', BRIDGE, ...args],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    bridges.push(child);
    let out = '';
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/READY (\d+) (\d+)/);
      if (m) resolve({ url: `http://127.0.0.1:${m[1]}`, log: () => err, child });
    });
    child.on('exit', (code) => reject(new Error(`bridge exited with ${code}: ${err}`)));
  });
}

function stopBridge(b) {
  b.child.stdin.end();
}

async function openPage(url, viewport = { width: 1280, height: 800 }) {
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  const problems = [];
  page.on('console', (msg) => { if (msg.type() === 'error') problems.push(msg.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(url);
  return { page, problems };
}

async function waitForStream(page) {
  await page.waitForFunction(() => {
    const img = document.getElementById('streamImg');
    return img.complete !== undefined && img.naturalWidth > 0;
  }, null, { timeout: 10000 });
}

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-webui-profile-'));
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    acceptDownloads: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (context) await context.close();
  for (const b of bridges) b.kill();
  if (profileDir) fs.rmSync(profileDir, { recursive: true, force: true });
});

test('loads without console errors and lists the cameras', async () => {
  const bridge = await startBridge(['--sim', '--list', 'camera-lab=100.64.0.77']);
  const { page, problems } = await openPage(bridge.url + '/');
  assert.equal(await page.title(), 'KIV Client - Mirtano Camera Viewer');
  await page.waitForFunction(() => document.getElementById('cameraSelect').options.length === 3);
  const options = await page.$$eval('#cameraSelect option', (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options, [
    ['', '-- Select Camera --'],
    ['127.0.0.1', 'camera (127.0.0.1)'],
    ['100.64.0.77', 'camera-lab (100.64.0.77)'],
  ]);
  // The start state, before anything is chosen.
  assert.equal(await page.textContent('#connectionInfo'), 'Disconnected');
  assert.equal(await page.getAttribute('#statusDot', 'class'), 'dot');
  assert.equal(await page.textContent('#statusContent'), 'No camera selected');
  for (const id of ['captureBtn', 'saveBtn', 'refreshStatusBtn', 'fpsSlider', 'qualitySlider', 'privacyToggle']) {
    assert.equal(await page.$eval('#' + id, (el) => el.disabled), true, id + ' starts disabled');
  }
  assert.equal(await page.isVisible('#streamImg'), false);
  assert.equal(await page.isVisible('#placeholder'), true);

  await page.selectOption('#cameraSelect', '127.0.0.1');
  await waitForStream(page);
  assert.equal(await page.textContent('#connectionInfo'), 'TCP connected to 127.0.0.1');
  await page.waitForFunction(() => document.getElementById('statusContent').textContent.includes('"camera_id"'));
  assert.equal(await page.getAttribute('#statusDot', 'class'), 'dot online');
  assert.equal(await page.$eval('#captureBtn', (el) => el.disabled), false);

  // Back to no camera: the stream stops and the controls go off.
  await page.selectOption('#cameraSelect', '');
  assert.equal(await page.isVisible('#streamImg'), false);
  assert.equal(await page.textContent('#connectionInfo'), 'Disconnected');
  assert.equal(await page.$eval('#fpsSlider', (el) => el.disabled), true);
  assert.deepEqual(problems, []);
  await page.close();
  stopBridge(bridge);
});

test('streams moving pictures for the camera named in the address', async () => {
  const bridge = await startBridge(['--sim', '--sim-fps', '10']);
  const { page, problems } = await openPage(bridge.url + '/?camera=127.0.0.1');
  await waitForStream(page);
  await page.waitForFunction(() => document.getElementById('statusContent').textContent.includes('"fps": 10'));
  // The list arrived after the page's own entry; that camera stays selected.
  await page.waitForFunction(() => document.getElementById('cameraSelect').options.length >= 2);
  assert.equal(await page.$eval('#cameraSelect', (s) => s.value), '127.0.0.1');
  assert.equal(await page.$eval('#cameraSelect', (s) => s.options[s.selectedIndex].textContent), 'camera (127.0.0.1)');
  assert.equal(await page.textContent('#fpsValue'), '10');

  const first = await page.locator('#streamImg').screenshot();
  await page.waitForTimeout(700);
  const second = await page.locator('#streamImg').screenshot();
  assert.notDeepEqual(first, second, 'the picture should change between two screenshots');
  await page.screenshot({ path: path.join(ARTIFACTS, 'page-streaming.png') });
  assert.deepEqual(problems, []);
  await page.close();
  stopBridge(bridge);
});

test('the FPS slider sends one request, 300 ms after it comes to rest', async () => {
  const bridge = await startBridge(['--sim']);
  const { page, problems } = await openPage(bridge.url + '/?camera=127.0.0.1');
  await waitForStream(page);
  await page.waitForFunction(() => document.getElementById('statusContent').textContent.includes('"fps": 5'));
  // Note when the page calls fetch for a setting, and when the slider last moved.
  await page.evaluate(() => {
    window.settingCalls = [];
    const realFetch = window.fetch;
    window.fetch = function (url, init) {
      if (String(url).startsWith('/api/set-')) {
        window.settingCalls.push({ url: String(url), body: init && init.body, at: performance.now() });
      }
      return realFetch.apply(this, arguments);
    };
    document.getElementById('fpsSlider').addEventListener('input', () => { window.lastInput = performance.now(); });
  });
  const sent = [];
  page.on('request', (r) => { if (r.url().includes('/api/set-fps')) sent.push(r.postData()); });

  await page.focus('#fpsSlider');
  for (let i = 0; i < 7; i++) {
    await page.keyboard.press('ArrowRight');
    await page.waitForTimeout(40);
  }
  assert.equal(await page.textContent('#fpsValue'), '12', 'the value shows at once');
  await page.waitForFunction(() => window.settingCalls.length > 0, null, { timeout: 5000 });
  // Long enough for a second send, if there were one.
  await page.waitForTimeout(600);
  const calls = await page.evaluate(() => window.settingCalls);
  const lastInput = await page.evaluate(() => window.lastInput);
  assert.equal(calls.length, 1, JSON.stringify(calls));
  assert.equal(calls[0].url, '/api/set-fps?camera=127.0.0.1');
  assert.deepEqual(JSON.parse(calls[0].body), { fps: 12 });
  const delay = calls[0].at - lastInput;
  assert.ok(delay >= 299 && delay < 2000, `sent ${delay} ms after the last movement`);
  assert.deepEqual(sent.map((b) => JSON.parse(b)), [{ fps: 12 }]);

  // The camera took it: the status now says 12.
  const status = await (await fetch(bridge.url + '/api/status?camera=127.0.0.1')).json();
  assert.equal(status.fps, 12);
  assert.deepEqual(problems, []);
  await page.close();
  stopBridge(bridge);
});

test('capture opens the layer, and Download and Save Frame save JPEG files', async () => {
  const bridge = await startBridge(['--sim']);
  const { page, problems } = await openPage(bridge.url + '/?camera=127.0.0.1');
  await waitForStream(page);

  await page.click('#captureBtn');
  await page.waitForSelector('#captureOverlay.open');
  await page.waitForFunction(() => document.getElementById('captureImg').naturalWidth > 0);
  assert.equal(await page.textContent('#toast'), 'Frame captured');
  assert.equal(await page.$eval('#captureBtn', (el) => el.disabled), false);

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#downloadCaptureBtn')]);
  assert.match(download.suggestedFilename(), /^capture_\d{13}\.jpg$/);
  const capturePath = path.join(ARTIFACTS, 'capture-download.jpg');
  await download.saveAs(capturePath);
  const captured = fs.readFileSync(capturePath);
  assert.equal(captured[0], 0xff);
  assert.equal(captured[1], 0xd8);

  // A click on the picture keeps the layer; one on the dark layer closes it.
  await page.click('#captureImg');
  assert.equal(await page.isVisible('#captureOverlay'), true);
  await page.mouse.click(5, 5);
  assert.equal(await page.isVisible('#captureOverlay'), false);

  const [frame] = await Promise.all([page.waitForEvent('download'), page.click('#saveBtn')]);
  assert.match(frame.suggestedFilename(), /^frame_\d{13}\.jpg$/);
  const framePath = path.join(ARTIFACTS, 'frame-download.jpg');
  await frame.saveAs(framePath);
  assert.equal(fs.readFileSync(framePath)[0], 0xff);
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Frame saved');
  assert.deepEqual(problems, []);
  await page.close();
  stopBridge(bridge);
});

test('privacy: success sets the label, failure puts the switch back', async () => {
  const good = await startBridge(['--sim']);
  {
    const { page } = await openPage(good.url + '/?camera=127.0.0.1');
    await page.waitForFunction(() => !document.getElementById('privacyToggle').disabled);
    await page.click('label.switch');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Privacy enabled');
    assert.equal(await page.textContent('#privacyLabel'), 'On');
    assert.equal(await page.getAttribute('#privacyLabel', 'class'), 'on');
    assert.equal(await page.$eval('#privacyToggle', (el) => el.checked), true);
    await page.close();
  }
  stopBridge(good);

  const failing = await startBridge(['--sim', '--sim-error-answers']);
  const { page } = await openPage(failing.url + '/?camera=127.0.0.1');
  // The status fails too: the block says so and the dot turns red.
  await page.waitForFunction(() => document.getElementById('statusContent').textContent === 'Error: Status 502');
  assert.equal(await page.getAttribute('#statusDot', 'class'), 'dot offline');
  await page.click('label.switch');
  await page.waitForFunction(
    () => document.getElementById('toast').textContent === 'Privacy error: Set privacy failed');
  assert.equal(await page.$eval('#privacyToggle', (el) => el.checked), false);
  assert.equal(await page.textContent('#privacyLabel'), 'Off');
  await page.close();
  stopBridge(failing);
});

test('an empty camera list shows "No cameras discovered"', async () => {
  const bridge = await startBridge([]);
  const { page, problems } = await openPage(bridge.url + '/');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'No cameras discovered');
  assert.equal(await page.getAttribute('#toast', 'class'), 'show');
  assert.equal(await page.$eval('#cameraSelect', (s) => s.options.length), 1);
  // Each message hides itself 3 s later.
  await page.waitForFunction(() => !document.getElementById('toast').classList.contains('show'), null,
    { timeout: 5000 });
  assert.deepEqual(problems, []);
  await page.close();
  stopBridge(bridge);
});

test('a narrow window puts the side panel below the viewer', async () => {
  const bridge = await startBridge(['--sim']);
  const { page } = await openPage(bridge.url + '/?camera=127.0.0.1', { width: 1280, height: 800 });
  await waitForStream(page);
  const wideViewer = await page.locator('.viewer').boundingBox();
  const wideAside = await page.locator('aside').boundingBox();
  assert.equal(wideAside.width, 320);
  assert.ok(wideAside.x >= wideViewer.x + wideViewer.width - 1, 'side panel to the right');
  assert.equal(wideViewer.height, 800 - 49);

  await page.setViewportSize({ width: 600, height: 800 });
  const viewer = await page.locator('.viewer').boundingBox();
  const aside = await page.locator('aside').boundingBox();
  assert.ok(aside.y >= viewer.y + viewer.height - 1, 'side panel below the viewer');
  assert.equal(aside.width, 600);
  assert.ok(aside.height <= 0.4 * 800 + 1, `side panel ${aside.height}px tall`);
  assert.equal(await page.$eval('aside', (el) => getComputedStyle(el).borderTopWidth), '1px');
  await page.screenshot({ path: path.join(ARTIFACTS, 'page-narrow.png') });
  await page.close();
  stopBridge(bridge);
});
