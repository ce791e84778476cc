'use strict';
// The whole node as real processes: tools/devnet brings up anvil behind its forwarder, the
// stand-in contracts, a Zelkor stand-in manager, a full node and three validators, each
// `tarnwell-node run` on its own folder. The steps run in order, each a deadline on a
// condition: up, a deploy and a call to Finalized seen alike by all four nodes, a validator
// killed mid-round and restarted on its folder, a chain outage, the metrics, and SIGTERM.
// A failure keeps the data folder and prints the last lines of each node's log.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFile, spawnSync } = require('node:child_process');
const os = require('node:os');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const devnetLib = require(path.join(ROOT, 'tools', 'devnet', 'devnet.js'));
const client = require(path.join(ROOT, 'tools', 'devnet', 'client.js'));
const { waitFor, jsonRpc } = devnetLib;
const { encode, deployData, callData } = client;

const BINARY = process.env.TARNWELL_NODE_BINARY || devnetLib.DEFAULT_BINARY;
const MISSING = devnetLib.peersMissing(BINARY) || (devnetLib.onPath('promtool') ? null : 'promtool');
const EXERCISE = path.join(ROOT, 'test', 'standins', 'zelkor', 'contracts', 'exercise.toy');
const ARTIFACTS = path.join(ROOT, 'test', 'standins', 'contracts', 'artifacts');
const DEVNET_JS = path.join(ROOT, 'tools', 'devnet', 'devnet.js');

const FINALIZE_MS = 180000;
const OUTAGE_MS = 60000;
// Between activation and acceptance: Proposing, Committing, Revealing, LeaderRevealing.
const MID_ROUND = new Set([2, 3, 4, 14]);

// The findings promtool's linter reports for the node's own metric names, one per family.
const LINT_FINDINGS = [
  'tarnwell_node_bloom_mismatch_accepted_total non-counter metrics should not have "_total" suffix',
  'tarnwell_node_bloom_mismatch_entered_slow_retry_total non-counter metrics should not have "_total" suffix',
  'tarnwell_node_bloom_mismatch_resolved_by_logs_total non-counter metrics should not have "_total" suffix',
  'tarnwell_node_bloom_mismatch_slow_retry_attempts_total non-counter metrics should not have "_total" suffix',
  'tarnwell_node_health_state_transitions_total non-counter metrics should not have "_total" suffix',
  'tarnwell_node_transact_active_pending_count non-histogram and non-summary metrics should not have "_count" suffix',
  'tarnwell_node_transact_dropped_nonce_count non-histogram and non-summary metrics should not have "_count" suffix',
  'tarnwell_node_transact_stuck_nonce_count non-histogram and non-summary metrics should not have "_count" suffix',
  'tarnwell_node_transactions_accepted_synced_total non-counter metrics should not have "_total" suffix',
  'tarnwell_node_transactions_activated_total non-counter metrics should not have "_total" suffix',
  'tarnwell_node_transactions_invalid_skipped_total non-counter metrics should not have "_total" suffix',
  'tarnwell_node_transactions_leader_proposed_total non-counter metrics should not have "_total" suffix',
  'tarnwell_node_transactions_leader_revealed_total non-counter metrics should not have "_total" suffix',
  'tarnwell_node_transactions_validator_commit_total non-counter metrics should not have "_total" suffix',
  'tarnwell_node_transactions_validator_reveal_total non-counter metrics should not have "_total" suffix',
];

let ethers;
let devnet = null;
let failed = false;
const sent = []; // { label, txId } of every transaction, in order

// Runs a step; a failure is remembered so that the data folder and the logs are kept.
function step(name, fn, options = {}) {
  test(name, { timeout: 600000, ...options }, async (t) => {
    try {
      await fn(t);
    } catch (e) {
      failed = true;
      throw e;
    }
  });
}

function names() {
  return [...devnet.nodes.keys()];
}

function node(name) {
  return devnet.node(name);
}

function artifact(name) {
  return JSON.parse(fs.readFileSync(path.join(ARTIFACTS, `${name}.json`), 'utf8'));
}

async function status(name, txId) {
  return client.transactionStatus(node(name).urls.rpc, txId);
}

async function awaitFinalized(label, txId, { on = 'full', timeoutMs = FINALIZE_MS } = {}) {
  await client.awaitStatus(node(on).urls.rpc, txId, { timeoutMs, label: `${label} (${txId}) on ${on}` });
}

async function loadOn(name, recipient, key) {
  return client.readCall(node(name).urls.rpc, recipient, 'load', [key]);
}

async function contractState(name, recipient) {
  return jsonRpc(node(name).urls.rpc, 'tarn_getContractState', [{ address: recipient }]);
}

async function storageProof(name, txId, round) {
  const trace = await jsonRpc(node(name).urls.rpc, 'tarn_dbg_traceTransaction', [{ txID: txId, round }], { timeoutMs: 60000 });
  return trace.storage_proof;
}

// An answer without the answering node's own sync height, which differs between nodes by a
// block or two while the chain moves.
function withoutSyncHeight(answer) {
  if (answer === null || typeof answer !== 'object' || Array.isArray(answer)) return answer;
  const { syncedBlock, ...rest } = answer;
  return rest;
}

// Waits until every node answers f alike (apart from its sync height); gives the common answer.
async function sameOnAll(what, f, { timeoutMs = 60000, nodes = names() } = {}) {
  return waitFor(what, timeoutMs, async () => {
    const answers = await Promise.all(nodes.map(async (n) => withoutSyncHeight(await f(n))));
    const texts = answers.map((a) => JSON.stringify(a));
    if (texts.some((t) => t !== texts[0])) {
      throw new Error(`they differ: ${nodes.map((n, i) => `${n}=${texts[i].slice(0, 300)}`).join('; ')}`);
    }
    return answers[0] ?? false;
  }, { intervalMs: 1000 });
}

async function health(name) {
  const res = await fetch(node(name).urls.health, { signal: AbortSignal.timeout(10000) });
  return { code: res.status, body: await res.json() };
}

async function metricsText(name) {
  const res = await fetch(node(name).urls.metrics, { signal: AbortSignal.timeout(10000) });
  assert.equal(res.status, 200, `${name} /metrics`);
  return res.text();
}

function sample(text, metric) {
  const line = text.split('\n').find((l) => l.startsWith(`${metric}{`) || l.startsWith(`${metric} `));
  return line === undefined ? undefined : Number(line.slice(line.lastIndexOf(' ') + 1));
}

// A transaction's rounds as the stand-in keeps them (read from anvil itself).
async function rounds(txId) {
  const main = new ethers.Contract(devnet.deployment.contracts.ConsensusMain, artifact('ConsensusMain').abi,
    new ethers.JsonRpcProvider(devnet.shared.anvilUrl, undefined, { staticNetwork: true }));
  try {
    const [, roundsData] = await main.standinTransaction(txId);
    return roundsData.map((r) => ({ validators: [...r.roundValidators].map((a) => a.toLowerCase()) }));
  } finally {
    main.runner.destroy();
  }
}

async function acceptedRounds(txId) {
  return (await rounds(txId)).map((_, i) => i);
}

// Sends addTransaction from the wallet and gives the transaction id from CreatedTransaction.
async function addTransaction(wallet, recipient, data, label, { validators = 3 } = {}) {
  const txId = await client.addTransaction(wallet, devnet.deployment.contracts.ConsensusMain, recipient, data,
    { validators, label });
  sent.push({ label, txId });
  return txId;
}

// Runs a subcommand of devnet.js on this network; resolves with its exit code and output. It
// runs as a child, never synchronously: this process forwards the chain for the nodes.
function devnetCommand(...args) {
  return new Promise((resolve) => {
    execFile('node', [DEVNET_JS, ...args, '--data', devnet.dataDir], { timeout: FINALIZE_MS + 60000 },
      (err, stdout, stderr) => resolve({ code: err ? err.code : 0, stdout, stderr }));
  });
}

// The value of "<key> <value>" in a subcommand's output.
function printed(stdout, key) {
  const line = stdout.split('\n').find((l) => l.startsWith(`${key} `));
  return line && line.slice(key.length + 1);
}

function tail(file, lines = 15) {
  if (!fs.existsSync(file)) return '(no file)';
  return fs.readFileSync(file, 'utf8').trimEnd().split('\n').slice(-lines).join('\n');
}

describe('devnet end to end', { skip: MISSING ? `needs ${MISSING}` : false }, () => {
  let recipient;
  let wallet;
  let fullProvider;

  before(async () => {
    // A run cut short (a time-out of the runner, Ctrl-C) still stops the network in order.
    for (const sig of ['SIGINT', 'SIGTERM']) {
      process.once(sig, () => {
        const stop = devnet ? devnet.down() : Promise.resolve();
        stop.finally(() => process.exit(1));
      });
    }
    ethers = require(path.join(ROOT, 'test', 'peers', 'node_modules', 'ethers')).ethers;
    devnet = await devnetLib.up({ freePorts: true, binary: BINARY });
    recipient = ethers.Wallet.createRandom().address;
    // A sender of our own, funded on anvil, sending through the full node's relay.
    wallet = await client.fundedWallet(devnet.shared.anvilUrl, node('full').urls.rpc);
    fullProvider = wallet.provider;
  });

  after(async () => {
    if (fullProvider) fullProvider.destroy();
    if (!devnet) return;
    if (devnet.running().length) await devnet.down();
    if (failed) {
      for (const n of devnet.nodes.values()) {
        process.stderr.write(`---- ${n.name}: last lines of ${path.join(n.folder, 'node.log')}\n${tail(path.join(n.folder, 'node.log'))}\n`);
      }
      process.stderr.write(`devnet data kept in ${devnet.dataDir}\n`);
    } else {
      fs.rmSync(devnet.dataDir, { recursive: true, force: true });
    }
  });

  step('up: four nodes, every /health 200 and up', async () => {
    assert.deepEqual(names(), ['full', 'validator-1', 'validator-2', 'validator-3']);
    for (const name of names()) {
      await waitFor(`${name} /health 200 "up"`, 120000, async () => {
        const h = await health(name);
        return h.code === 200 && h.body.status === 'up';
      });
    }
  });

  step('deploy and call: Finalized, the same answers, state and proofs on all four', async () => {
    const heads = new ethers.WebSocketProvider(node('full').urls.ws, 31337, { staticNetwork: true });
    try {
      const first = await heads.getBlockNumber();
      let newest = first;
      await heads.on('block', (n) => { newest = Math.max(newest, n); });
      await waitFor('a new head over the full node\'s WebSocket', 30000, () => newest > first);
    } finally {
      heads.destroy();
    }

    const code = fs.readFileSync(EXERCISE);
    const deployId = await addTransaction(wallet, recipient, await deployData(code, {}), 'deploy');
    await awaitFinalized('deploy', deployId);
    const storeId = await addTransaction(wallet, recipient, await callData('store', ['x', 42]), 'store("x", 42)');
    await awaitFinalized('store("x", 42)', storeId);

    const answer = await sameOnAll('tarn_call load("x") alike on all four', (n) => loadOn(n, recipient, 'x'));
    assert.equal(answer.data ?? answer.result?.data, (await encode(42)).slice(2), `load("x") answered ${JSON.stringify(answer)}`);
    await sameOnAll('tarn_getContractState alike on all four', (n) => contractState(n, recipient));
    for (const { label, txId } of sent) {
      for (const round of await acceptedRounds(txId)) {
        await sameOnAll(`${label} round ${round}: storage_proof alike`, (n) => storageProof(n, txId, round));
      }
    }
  });

  step('devnet.js deploy, call, read --all and wait: a contract through the subcommands', async () => {
    const deployed = await devnetCommand('deploy', EXERCISE);
    assert.equal(deployed.code, 0, deployed.stderr);
    const contract = printed(deployed.stdout, 'contract');
    const deployId = printed(deployed.stdout, 'transaction');
    assert.ok(ethers.isAddress(contract) && /^0x[0-9a-f]{64}$/.test(deployId), deployed.stdout);
    assert.equal(printed(deployed.stdout, 'status'), 'Finalized (7)');
    const called = await devnetCommand('call', contract, 'store', 'k', '{"n": 5}', '--node', 'validator-1');
    assert.equal(called.code, 0, called.stderr);
    assert.equal(printed(called.stdout, 'status'), 'Finalized (7)');
    // Each node applies the call once its own sync reaches that block, which may be after the
    // full node reported it Finalized: read --all fails while the nodes differ.
    let read;
    await waitFor('read --all: the same answer on all four', 60000, async () => {
      read = await devnetCommand('read', contract, 'load', 'k', '--all');
      return read.code === 0;
    }, { intervalMs: 1000 });
    const answers = read.stdout.trimEnd().split('\n').map((l) => /^(\S+)\s+(.*)$/.exec(l).slice(1));
    assert.deepEqual(answers.map(([n, a]) => [n, JSON.parse(a)]), names().map((n) => [n, { n: 5 }]));
    const waited = await devnetCommand('wait', printed(called.stdout, 'transaction'));
    assert.deepEqual([waited.code, waited.stdout], [0, 'status Finalized (7)\n']);

    // Each failure: one line on standard error, exit 1; on standard output nothing but the
    // statuses a wait saw.
    const empty = fs.mkdtempSync(path.join(os.tmpdir(), 'devnet-empty.'));
    try {
      const failures = [
        { args: ['read', ethers.Wallet.createRandom().address, 'load', 'k'], says: 'contract not found' },
        { args: ['read', contract, 'load', 'k', '--node', 'validator-9'], says: 'no node validator-9' },
        { args: ['wait', deployId, '--status', 'Accepted'], says: 'ended Finalized (7), not Accepted (5)', stdout: 'status Finalized (7)\n' },
        { args: ['wait', ethers.hexlify(ethers.randomBytes(32)), '--timeout', '2'], says: 'last seen Uninitialized (0): no such transaction?',
          stdout: 'status Uninitialized (0)\n' },
        { args: ['deploy', path.join(empty, 'missing.toy')], says: 'no contract file' },
      ];
      for (const { args, says, stdout = '' } of failures) {
        const r = await devnetCommand(...args);
        assert.deepEqual([r.code, r.stdout, r.stderr.trimEnd().split('\n').length], [1, stdout, 1], `${args.join(' ')}: ${r.stderr}`);
        assert.match(r.stderr, new RegExp(`^devnet ${args[0]}: .*${says.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`), args.join(' '));
      }
    } finally {
      fs.rmSync(empty, { recursive: true, force: true });
    }
  });

  step('crash: validator-2 killed mid-round, restarted on its folder, resumes', async () => {
    const v2 = node('validator-2');
    const pidBefore = v2.proc.pid;
    // A round of two: the stand-in picks validator-1 (leader) and validator-2, so validator-3
    // is the spare that replaces validator-2 once it is idle.
    const crashId = await addTransaction(wallet, recipient, await callData('store', ['y', 7]), 'store("y", 7)', { validators: 2 });
    try {
      await waitFor('store("y", 7) between activation and acceptance', 60000, async () => {
        const s = await status('full', crashId);
        return s && MID_ROUND.has(s.statusCode);
      }, { intervalMs: 100 });
      const [first] = await rounds(crashId);
      assert.ok(first.validators.includes(v2.wallet.toLowerCase()), `validator-2 is not in the round: ${first.validators}`);
      const killed = await devnet.stopNode('validator-2', 'SIGKILL');
      assert.equal(killed.signal, 'SIGKILL');
      await awaitFinalized('store("y", 7)', crashId);
    } finally {
      // The later steps need all four nodes, whatever happened here.
      if (!v2.proc.running()) await devnet.startNode('validator-2');
    }
    assert.notEqual(v2.proc.pid, pidBefore);
    assert.ok(!devnet.runLog('validator-2').includes('No synced data found, fetching contract genesis'),
      'validator-2 fetched the contract genesis again instead of resuming from its mark');
    await sameOnAll('tarn_getContractState alike after the restart', (n) => contractState(n, recipient));
    for (const { label, txId } of sent) {
      for (const round of await acceptedRounds(txId)) {
        await sameOnAll(`${label} round ${round}: storage_proof alike after the restart`, (n) => storageProof(n, txId, round));
      }
    }

    const afterId = await addTransaction(wallet, recipient, await callData('store', ['z', 9]), 'store("z", 9)');
    await awaitFinalized('store("z", 9)', afterId);
    assert.ok((await rounds(afterId))[0].validators.includes(v2.wallet.toLowerCase()), 'validator-2 not in the fourth round');
    await waitFor('validator-2 at rest: tarnwell_node_transact_nonce_desync_delta 0', 60000, async () =>
      sample(await metricsText('validator-2'), 'tarnwell_node_transact_nonce_desync_delta') === 0);
  });

  step('chain outage: the nodes stay up, report it, and catch up after', async () => {
    const pids = names().map((n) => node(n).proc.pid);
    await devnet.cutChain();
    const cutAt = Date.now();
    let fifthId;
    try {
      await Promise.all(names().map((name) =>
        waitFor(`${name} /health 503 with zksync-connectivity down`, OUTAGE_MS - 10000, async () => {
          const h = await health(name);
          return h.code === 503 && h.body.checks?.['zksync-connectivity']?.status === 'down';
        }, { intervalMs: 500 })));
      // A fifth transaction straight to anvil, past the forwarder. Its steps' slots run during
      // the outage, so every validator meets it at once when the chain is back, and on a busy
      // machine one of them may miss its commit slot. A round of two leaves validator-3 outside
      // it to take such a place, as in the crash step: with all three in the round nobody is
      // left to replace a late one.
      const direct = new ethers.JsonRpcProvider(devnet.shared.anvilUrl, 31337, { staticNetwork: true, pollingInterval: 250 });
      try {
        fifthId = await addTransaction(wallet.connect(direct), recipient, await callData('store', ['w', 5]), 'store("w", 5)',
          { validators: 2 });
      } finally {
        direct.destroy();
      }
      await waitFor('the outage lasts 60 s', OUTAGE_MS + 5000, () => Date.now() - cutAt >= OUTAGE_MS, { intervalMs: 250 });
      for (const name of names()) assert.ok(node(name).proc.running(), `${name} exited during the outage`);
    } finally {
      await devnet.restoreChain();
    }
    assert.deepEqual(names().map((n) => node(n).proc.pid), pids);
    await awaitFinalized('store("w", 5)', fifthId);
    for (const name of names()) {
      await waitFor(`${name} back at blocksBehind 0`, 120000, async () => Number((await devnet.syncing(name)).blocksBehind) === 0);
    }
    await sameOnAll('tarn_getContractState alike after the outage', (n) => contractState(n, recipient), { timeoutMs: 120000 });
  });

  step('metrics: promtool, labels and process families', async () => {
    for (const name of names()) {
      const text = await metricsText(name);
      const checked = spawnSync('promtool', ['check', 'metrics'], { input: text, encoding: 'utf8' });
      const findings = `${checked.stdout}${checked.stderr}`.split('\n').map((l) => l.trim()).filter(Boolean).sort();
      assert.deepEqual(findings, [...LINT_FINDINGS].sort(), `${name}: promtool check metrics`);

      const problems = [];
      for (const line of text.split('\n')) {
        if (line === '' || line.startsWith('#')) continue;
        const m = /^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})?\s/.exec(line);
        if (!m) { problems.push(`unparsed: ${line}`); continue; }
        const labels = {};
        for (const [, k, v] of (m[3] || '').matchAll(/([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"/g)) labels[k] = v;
        if (m[1].startsWith('tarnwell_') && (!('node' in labels) || !('network' in labels))) {
          problems.push(`no node or network label: ${line}`);
        }
        for (const v of Object.values(labels)) {
          const url = /^[a-z][a-z0-9+.-]*:\/\/(.*)$/i.exec(v);
          if ((url && /[/?#@]/.test(url[1])) || (!url && /[?@]/.test(v))) problems.push(`a label value with a URL path, query or userinfo: ${line}`);
        }
      }
      assert.deepEqual(problems, [], name);
      for (const family of ['process_cpu_seconds_total', 'process_resident_memory_bytes', 'process_open_fds', 'process_start_time_seconds']) {
        assert.ok(text.split('\n').some((l) => l.startsWith(family)), `${name}: no ${family}`);
      }
    }
  });

  step('SIGTERM: every node exits 0 within 15 s, every store reopens, nothing is left, no password leaks', async () => {
    const stopped = await Promise.all(names().map((n) => devnet.stopNode(n, 'SIGTERM')));
    assert.deepEqual(stopped.map((r, i) => `${names()[i]}: ${r.inTime ? `exit ${r.code}` : 'not within 15 s'}`),
      names().map((n) => `${n}: exit 0`));
    // Each store opens again: the nodes come back on their folders and resume from their marks.
    await Promise.all(names().map((n) => devnet.startNode(n)));
    for (const name of names()) {
      assert.ok(!devnet.runLog(name).includes('No synced data found, fetching contract genesis'), `${name} lost its store`);
    }
    const procs = [devnet.anvil, devnet.manager, ...names().map((n) => node(n).proc)].map((p) => p.pid);
    assert.deepEqual(await devnet.down(), []);
    assert.deepEqual(devnet.running(), []);
    for (const pid of procs) {
      assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' }, `pid ${pid} is still there`);
    }
    // The passwords live only in the 0600 password files: no log or state file holds one.
    const files = [path.join(devnet.dataDir, 'devnet.json'), path.join(devnet.dataDir, 'anvil.log'),
      path.join(devnet.dataDir, 'zelkor-manager.log')];
    for (const n of devnet.nodes.values()) {
      assert.equal(fs.statSync(n.passwordFile).mode & 0o777, 0o600, n.passwordFile);
      files.push(n.config, path.join(n.folder, 'node.log'), path.join(n.folder, 'console.log'));
    }
    assert.equal(fs.statSync(path.join(devnet.dataDir, 'devnet.json')).mode & 0o777, 0o600);
    for (const file of files) {
      const text = fs.readFileSync(file, 'utf8');
      for (const n of devnet.nodes.values()) assert.ok(!text.includes(n.password), `${file} holds ${n.name}'s password`);
    }
  });
});
