'use strict';
// ethers' WebSocketProvider against the node's JSON-RPC front (tw_api_bench_node relaying to
// anvil, a block every second), the client in a child process (ws_ethers_client.js):
//   - 'block' events come as consecutive numbers for the whole run, across several of the node's
//     read deadlines (the node drops a client from which nothing came for two ping intervals;
//     the client's ws answers each ping with a pong, so a listening-only client stays);
//   - a logs filter gets the event the test emits (the stand-in AddressManager's standinEmit,
//     sent to anvil with its first funded key);
//   - a tarn_call that the node takes TW_TARN_CALL_MS (5 s here) to answer is answered, while
//     the blocks above go on without a gap (the node keeps reading, and so sees the pongs,
//     while it handles a call);
//   - after destroy() the client process exits by itself within 2 s.
//
//   node --test test/api/ws_ethers.test.js
// Knobs: TW_API_BENCH_NODE (the node, default build/default/bench/api/tw_api_bench_node),
// WS_ETHERS_SECONDS (how long blocks are watched, 15), TW_WS_PING_INTERVAL_MS (the node's ping
// interval, 1000 here; 0: the node's own default of 30 s).
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const ROOT = path.resolve(__dirname, '..', '..');
const devnet = require(path.join(ROOT, 'tools', 'devnet', 'devnet.js'));
const { startAnvil, Proc, freePort, waitFor, fatal, peersMissing } = devnet;

const BINARY = process.env.TW_API_BENCH_NODE || path.join(ROOT, 'build', 'default', 'bench', 'api', 'tw_api_bench_node');
const SECONDS = Number(process.env.WS_ETHERS_SECONDS || 15);
const PING_MS = process.env.TW_WS_PING_INTERVAL_MS ?? '1000';
const CALL_MS = Number(process.env.TW_TARN_CALL_MS ?? 5000);
const LOGS_SECONDS = 20;
const EXIT_BOUND_MS = 2000;
// How long a client that has not exited is watched, to report the figure, before it is killed.
const EXIT_WATCH_MS = 90000;
// Anvil's first account, funded at start.
const ANVIL_KEY = '0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80';
const ARTIFACT = path.join(ROOT, 'test', 'standins', 'contracts', 'artifacts', 'AddressManager.json');
const MISSING = peersMissing(BINARY);

let dir;
let anvil;
let node;
let ethers;
let provider;
const run = { blocks: [], closed: null, call: null, logs: [], emitted: [], destroyingAt: null, exit: null, exitMs: null, errors: [] };

async function startNode(anvilPort) {
  const logFile = path.join(dir, 'node.log');
  node = new Proc('tw_api_bench_node', BINARY, [String(anvilPort), '-'], {
    env: { ...process.env, TW_WS_PING_INTERVAL_MS: PING_MS, TW_TARN_CALL_MS: String(CALL_MS) },
    cwd: dir,
    logFile,
  });
  const line = await waitFor('the node listens', 30000, () => {
    if (!node.running()) throw fatal(`the node exited (${JSON.stringify(node.exit)}): ${fs.readFileSync(logFile, 'utf8')}`);
    return /^listening (\S+)$/m.exec(fs.readFileSync(logFile, 'utf8'));
  }, { intervalMs: 50 });
  return `ws://${line[1]}/`;
}

// Runs the client to its end: blocks, the log (emitted until it comes), destroy and exit.
async function runClient(wsUrl, contract, topic) {
  const child = spawn(process.execPath, [path.join(__dirname, 'ws_ethers_client.js'), wsUrl, String(SECONDS),
    await contract.getAddress(), topic, String(LOGS_SECONDS)], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const events = [];
  readline.createInterface({ input: child.stdout }).on('line', (text) => {
    let e;
    try {
      e = JSON.parse(text);
    } catch {
      run.errors.push(`client: ${text}`);
      return;
    }
    events.push(e);
    if (e.event === 'block') run.blocks.push(e.number);
    else if (e.event === 'closed') run.closed = { code: e.code, afterBlocks: run.blocks.length };
    else if (e.event === 'call') run.call = { ...e, blocksBefore: run.blocks.length };
    else if (e.event === 'log') run.logs.push(e.tx);
    else if (e.event === 'destroying') run.destroyingAt = performance.now();
    else if (e.event === 'error') run.errors.push(e.message);
  });
  const bound = (SECONDS + LOGS_SECONDS + 60) * 1000;
  try {
    await waitFor('the client listens', bound, () => {
      if (run.errors.length) throw fatal(run.errors.join('; '));
      return events.some((e) => e.event === 'listening');
    }, { intervalMs: 50 });
    // Emitted again every 3 s until it comes or the client gives up.
    let lastEmit = 0;
    await waitFor('the client destroys its provider', bound, async () => {
      if (run.destroyingAt !== null || run.errors.length) return true;
      if (!run.logs.length && run.emitted.length * 3 < LOGS_SECONDS && performance.now() - lastEmit > 3000) {
        lastEmit = performance.now();
        const tx = await contract.standinEmit([topic], '0x');
        run.emitted.push(tx.hash);
      }
      return false;
    }, { intervalMs: 100 });
    run.chainHeadAtDestroy = await provider.getBlockNumber();
    let watch;
    const end = await Promise.race([exited, new Promise((resolve) => (watch = setTimeout(() => resolve(null), EXIT_WATCH_MS)))]);
    clearTimeout(watch);
    run.exitMs = end ? performance.now() - run.destroyingAt : null;
    run.exit = end;
  } finally {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await exited;
    }
  }
}

before(async () => {
  if (MISSING) return;
  ethers = require(path.join(devnet.PEERS, 'ethers')).ethers;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-ws-ethers.'));
  const anvilPort = await freePort();
  anvil = await startAnvil(dir, anvilPort);
  const wsUrl = await startNode(anvilPort);
  provider = new ethers.JsonRpcProvider(anvil.url, ethers.Network.from(31337), { staticNetwork: true, pollingInterval: 200 });
  const wallet = new ethers.NonceManager(new ethers.Wallet(ANVIL_KEY, provider));
  const { abi, bytecode } = JSON.parse(fs.readFileSync(ARTIFACT, 'utf8'));
  const contract = await new ethers.ContractFactory(abi, bytecode, wallet).deploy();
  await contract.waitForDeployment();
  await runClient(wsUrl, contract, ethers.hexlify(crypto.randomBytes(32)));
  const stayed = run.exitMs === null ? `more than ${EXIT_WATCH_MS / 1000} s` : `${Math.round(run.exitMs)} ms`;
  console.log(`# ws ethers: ${run.blocks.length} blocks, closed by the node ${JSON.stringify(run.closed)}, ` +
    `call ${JSON.stringify(run.call)}, ${run.emitted.length} emitted, ${run.logs.length} logs, exit ${stayed} after destroy ` +
    `(ping ${PING_MS} ms, call ${CALL_MS} ms)`);
}, { timeout: (SECONDS + LOGS_SECONDS + 60) * 2000 + EXIT_WATCH_MS + 120000 });

after(async () => {
  if (provider) provider.destroy();
  if (node) await node.stop('SIGTERM', 15000);
  if (anvil) await anvil.stop('SIGTERM', 10000);
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('block events are consecutive for the whole run', { skip: MISSING || false }, () => {
  assert.deepEqual(run.errors, []);
  assert.equal(run.closed, null, `the node closed the connection after ${run.closed && run.closed.afterBlocks} blocks`);
  const gaps = run.blocks.slice(1).map((n, i) => [run.blocks[i], n]).filter(([a, b]) => b !== a + 1);
  assert.deepEqual(gaps, [], 'consecutive block numbers');
  // Blocks came until the end: about one a second, up to the chain's head.
  assert.ok(run.blocks.length >= SECONDS - 3, `${run.blocks.length} blocks in ${SECONDS} s`);
  assert.ok(run.blocks.at(-1) >= run.chainHeadAtDestroy - 2, `last block ${run.blocks.at(-1)}, chain at ${run.chainHeadAtDestroy}`);
});

test(`a tarn_call of ${CALL_MS / 1000} s is answered and the heads go on meanwhile`, { skip: MISSING || false }, () => {
  assert.notEqual(run.call, null, 'the call was never answered');
  assert.equal(run.call.error, undefined, `the call failed: ${run.call.error}`);
  assert.equal(run.call.result, 'called');
  assert.ok(run.call.ms >= CALL_MS, `answered after ${run.call.ms} ms`);
  // The heads of the call's time came (the first test sees that none is missing).
  assert.ok(run.call.blocksBefore >= CALL_MS / 1000 - 2, `${run.call.blocksBefore} blocks before the answer`);
});

test('a logs filter gets the emitted event', { skip: MISSING || false }, () => {
  assert.ok(run.logs.length > 0, `no log for ${run.emitted.length} emitted`);
  assert.ok(run.logs.every((tx) => run.emitted.includes(tx)), `logs ${run.logs} of emitted ${run.emitted}`);
});

test(`the client exits within ${EXIT_BOUND_MS / 1000} s of destroy()`, { skip: MISSING || false }, (t) => {
  assert.notEqual(run.destroyingAt, null, 'the client never destroyed its provider');
  // What destroy() of an open connection costs: nothing to see once the node dropped it (the
  // first test fails then).
  if (run.closed) return t.skip('the node closed the connection before destroy()');
  assert.notEqual(run.exitMs, null, `still running ${EXIT_WATCH_MS / 1000} s after destroy()`);
  assert.deepEqual(run.exit, { code: 0, signal: null });
  assert.ok(run.exitMs <= EXIT_BOUND_MS, `exited ${Math.round(run.exitMs)} ms after destroy()`);
});
