'use strict';
// The subcommands' failures that need no network: a wrong command line exits 2, a folder that
// holds no running devnet exits 1, each with one line on standard error and nothing on standard
// output; and what wait prints while a node's answers change, against a stand-in for the node's
// status method. What they do on a running network is a step of test/e2e/devnet.test.js.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const DEVNET_JS = path.join(__dirname, '..', 'devnet.js');
const ADDRESS = '0x00000000000000000000000000000000000000aa';
const TX_ID = `0x${'ab'.repeat(32)}`;
const { STATUS_NAMES } = require('../client.js');

function devnetCommand(args) {
  return new Promise((resolve) => {
    execFile('node', [DEVNET_JS, ...args], { timeout: 60000 },
      (err, stdout, stderr) => resolve({ code: err ? err.code : 0, stdout, stderr }));
  });
}

test('subcommands fail in one line without a running devnet', async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'devnet-commands.'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const empty = path.join(root, 'empty');
  const stopped = path.join(root, 'stopped');
  fs.mkdirSync(empty);
  fs.mkdirSync(stopped);
  // The pid of a process that has exited: a devnet that was stopped.
  const gone = spawnSync('true').pid;
  fs.writeFileSync(path.join(stopped, 'devnet.json'), JSON.stringify({ devnetPid: gone, nodes: {} }));

  const cases = [
    { args: ['wait'], code: 2, says: 'wait needs a transaction id (usage: devnet.js wait <txId>' },
    { args: ['call', ADDRESS], code: 2, says: 'call needs an address and a method' },
    { args: ['wait', '0x01', '--status', 'Done'], code: 2, says: 'unknown status Done (statuses: Uninitialized,' },
    { args: ['read', ADDRESS, 'load', '--timeout', '5'], code: 2, says: 'unknown option --timeout' },
    { args: ['deploy', 'c.toy', '--data'], code: 2, says: '--data needs a value' },
    { args: ['deploy', 'c.toy', '--timeout', '0'], code: 2, says: '--timeout takes seconds above 0' },
    { args: ['read', ADDRESS, 'load', '--data', empty], code: 1, says: `no devnet.json in ${empty}` },
    { args: ['wait', '0x01', '--data', stopped], code: 1, says: `the devnet of ${stopped} is not running (its process ${gone} is gone)` },
  ];
  for (const { args, code, says } of cases) {
    const r = await devnetCommand(args);
    const what = args.join(' ');
    assert.deepEqual([r.code, r.stdout, r.stderr.trimEnd().split('\n').length], [code, '', 1], `${what}: ${r.stderr}`);
    assert.ok(r.stderr.startsWith(`devnet ${args[0]}: `) && r.stderr.includes(says), `${what}: ${r.stderr}`);
  }
});

test('an unknown command prints the usage of every command and exits 2', async () => {
  const r = await devnetCommand(['deplyo']);
  assert.equal(r.code, 2);
  for (const command of ['up', 'deploy', 'call', 'read', 'wait']) assert.match(r.stderr, new RegExp(`devnet\\.js ${command} `));
});

// Answers tarn_getTransactionStatus with the codes in turn, one a call, the last one again once
// they are used up. Resolves with its URL; t ends it.
async function statusNode(t, codes) {
  let calls = 0;
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const { id, method } = JSON.parse(body);
      const code = codes[Math.min(calls++, codes.length - 1)];
      const answer = method === 'tarn_getTransactionStatus'
        ? { jsonrpc: '2.0', result: { status: STATUS_NAMES[code], statusCode: code }, id }
        : { jsonrpc: '2.0', error: { code: -32601, message: `method not found: ${method}` }, id };
      res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(answer));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return `http://127.0.0.1:${server.address().port}/`;
}

test('wait prints the status it sees first and each change', async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'devnet-wait.'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const cases = [
    // An id the chain does not know: Uninitialized until the wait times out.
    { codes: [0], args: ['--timeout', '1'], code: 1, stdout: ['Uninitialized (0)'],
      says: 'not within 1 s; last seen Uninitialized (0): no such transaction?' },
    { codes: [0, 1, 1, 2, 2, 7], args: [], code: 0,
      stdout: ['Uninitialized (0)', 'Pending (1)', 'Proposing (2)', 'Finalized (7)'], says: '' },
    { codes: [7], args: [], code: 0, stdout: ['Finalized (7)'], says: '' },
    { codes: [5, 8], args: [], code: 1, stdout: ['Accepted (5)', 'Canceled (8)'],
      says: 'ended Canceled (8), not Finalized (7)' },
  ];
  for (const [i, c] of cases.entries()) {
    const dir = path.join(root, String(i));
    fs.mkdirSync(dir);
    // The devnet's process is this one, so that the folder counts as a running devnet.
    const state = { devnetPid: process.pid, nodes: { full: { rpc: await statusNode(t, c.codes) } } };
    fs.writeFileSync(path.join(dir, 'devnet.json'), JSON.stringify(state));
    const r = await devnetCommand(['wait', TX_ID, ...c.args, '--data', dir]);
    const what = c.codes.join(',');
    assert.deepEqual([r.code, r.stdout], [c.code, c.stdout.map((s) => `status ${s}\n`).join('')], `${what}: ${r.stderr}`);
    if (c.says) assert.ok(r.stderr.startsWith('devnet wait: ') && r.stderr.includes(c.says), `${what}: ${r.stderr}`);
    else assert.equal(r.stderr, '', what);
  }
});
