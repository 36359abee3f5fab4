// The demo as a user sees it: a local tailnet from `kiv-lab up`, the web UI
// of `kiv-client serve --discover` joined to it, and the page in Chromium
// listing the lab's cameras and showing a moving stream from one of them.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const BIN = process.env.KIV_BIN_DIR;
const CHROMIUM = process.env.KIV_CHROMIUM || '/usr/bin/chromium';
const ARTIFACTS = process.env.KIV_E2E_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-e2e-artifacts-'));
const PORT = 9090;

const children = [];
let dir;
let context;
let lab;

// Starts a program; resolves once its output matches ready. setpriv makes the
// kernel kill it when this test process dies before after() runs.
function start(program, args, env, ready) {
  return new Promise((resolve, reject) => {
    const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', program, ...args],
      { env, stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(child);
    let text = '';
    const look = (d) => {
      text += d;
      if (ready.test(text)) resolve(child);
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.on('exit', (code) => reject(new Error(`${path.basename(program)} exited with ${code}: ${text}`)));
  });
}

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-e2e-demo-'));
  await start(path.join(BIN, 'kiv-lab'), ['up', '--dir', path.join(dir, 'world'), '--cameras', '2', '--fps', '10'],
    { PATH: process.env.PATH }, /\nready\n/);
  lab = JSON.parse(fs.readFileSync(path.join(dir, 'world', 'lab.json'), 'utf8'));
  // The keys come through the environment, not the command line.
  await start(path.join(BIN, 'kiv-client'), ['serve', '--discover', '--headscale-url', lab.headscale_url,
    '--login-server', lab.login_server, '--state-dir', path.join(dir, 'state'), '--hostname', 'demo-browser',
    '--ephemeral', '--port', String(PORT)], {
    PATH: process.env.PATH, HOME: dir, TZ: 'UTC', SSL_CERT_FILE: lab.ca_file,
    KIV_AUTHKEY: lab.auth_key, HEADSCALE_API_KEY: lab.api_key,
  }, /mesh up: /);
  context = await chromium.launchPersistentContext(path.join(dir, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (context) await context.close();
  for (const c of children) c.kill('SIGTERM');
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('the page lists the lab cameras and streams moving pictures from one', async () => {
  const page = await context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  const problems = [];
  page.on('console', (msg) => { if (msg.type() === 'error') problems.push(msg.text()); });
  page.on('pageerror', (e) => problems.push(String(e)));
  // The bridge may still be binding when the node reports itself up.
  for (let i = 0; ; i++) {
    try {
      await page.goto(`http://127.0.0.1:${PORT}/`);
      break;
    } catch (e) {
      if (i >= 50) throw e;
      await page.waitForTimeout(100);
    }
  }
  assert.equal(await page.title(), 'KIV Client - Mirtano Camera Viewer');

  const want = lab.cameras.map((c) => [c.ip, `${c.name} (${c.ip})`]).sort();
  await page.waitForFunction((n) => document.getElementById('cameraSelect').options.length === n + 1,
    want.length, { timeout: 15000 });
  const options = await page.$$eval('#cameraSelect option', (os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options[0], ['', '-- Select Camera --']);
  assert.deepEqual(options.slice(1).sort(), want);

  const cam = lab.cameras[0];
  await page.selectOption('#cameraSelect', cam.ip);
  await page.waitForFunction(() => document.getElementById('streamImg').naturalWidth > 0, null, { timeout: 20000 });
  assert.equal(await page.textContent('#connectionInfo'), `TCP connected to ${cam.ip}`);
  await page.waitForFunction(() => document.getElementById('statusContent').textContent.includes('"camera_id"'),
    null, { timeout: 10000 });
  const first = await page.locator('#streamImg').screenshot();
  await page.waitForTimeout(700);
  const second = await page.locator('#streamImg').screenshot();
  assert.notDeepEqual(first, second, 'the picture should change between two screenshots');
  await page.screenshot({ path: path.join(ARTIFACTS, 'demo-streaming.png') });
  assert.deepEqual(problems, []);
  await page.close();
});
