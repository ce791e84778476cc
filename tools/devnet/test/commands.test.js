'use strict';
// The subcommands' failures that need no network: a wrong command line exits 2, a folder that
// holds no running devnet exits 1, each with one line on standard error and nothing on standard
// output. What they do on a running network is a step of test/e2e/devnet.test.js.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const DEVNET_JS = path.join(__dirname, '..', 'devnet.js');
const ADDRESS = '0x00000000000000000000000000000000000000aa';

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
