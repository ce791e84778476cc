'use strict';
// WebSocket load on the node's JSON-RPC front, written against the wire protocol alone: N
// clients with M newHeads subscriptions each, held for a while, then closed. It starts nothing;
// the node (tw_api_bench_node, or anything serving the same protocol with GET /stats) and anvil
// run already.
//
//   node bench/api/ws_load.js --node 127.0.0.1:PORT --anvil 127.0.0.1:PORT [--clients 200]
//       [--subs 10] [--hold 30] [--per-address 16] [--ramp 500] [--handshakes 256]
//       [--establish 120] [--deliver 10] [--settle 30] [--procs 1] [--burst] [--check]
//   node bench/api/ws_load.js --direct --anvil 127.0.0.1:PORT [--anvil-pid PID] [the same knobs]
//
// Clients are spread over forwarded addresses (X-Forwarded-For, from 198.18.0.0/15, the range
// set aside for benchmarks), --per-address clients each: the node trusts the loopback proxy, so
// its per-address connection cap applies per forwarded address. Connections open at most --ramp
// per second, at most --handshakes at once; each sends its M eth_subscribe on open, one after
// the other (each once the one before is answered: the node answers a connection's messages one
// at a time, in order), or all at once with --burst. The load client offers no compression.
// --procs N spreads the clients over N processes of this script (each opening its share at its
// share of --ramp and --handshakes), so that one process's own queueing does not stand for the
// node's: this process keeps the reference subscription, the node's figures and the window, and
// gathers what the others saw; every time is taken on the machine's wall clock with the
// sub-millisecond resolution of performance.now().
//
// The hold window starts once every client has been tried and every subscribe answered (or its
// connection ended), or --establish seconds after the first client, and lasts --hold seconds. Its heads are those a reference subscription, opened
// straight on anvil, received in the window; after the window every subscription is given up to
// --deliver seconds to receive them all. Then all clients close, and the node is given up to
// --settle seconds to drop its connections and its threads (back to the idle count, or unchanged
// for a second) and to give its memory back (RSS within 1 MiB for 3 seconds, and at least 15 s
// after the close).
//
// Figures: the node's threads and RSS idle (before any client), at peak (the highest of GET
// /stats sampled every 250 ms from the first client to the end) and after; the node's CPU time
// in the hold (cores, and microseconds per notification received: a figure that a busy machine
// blurs less than the latencies); the subscribe answer
// latency (send to answer); the share of the N x M subscriptions that received every head of the
// window, and how many missed how many; the notification delay, from the moment the reference
// subscription delivered a head to the moment a client got it (both clocks are this process's
// own: anvil's block timestamps have one-second resolution, too coarse to measure against, so
// the delay includes the client's own queueing in this process); early closes (connections the
// node closed before the end, by close code); errors, where a notification under a subscription
// id the client has not yet been given is an ordering fault (it is dropped, as a client library
// would drop it).
//
// --direct opens the same clients and subscriptions straight on anvil instead of the node, timed
// the same way against the same reference subscription: the floor that anvil's own fan-out (one
// frame per subscription and head) and this load client give, without the node in between.
// There are no node figures then; --anvil-pid PID reports anvil's CPU in the hold instead (from
// /proc; also in a run through the node).
//
// Prints a readable summary, then the figures as one JSON line. --check: exits 1 unless the run
// completed, the window had heads, every subscription was established and received every one of
// them, and no ordering fault was seen.
const fs = require('node:fs');
const path = require('node:path');
const { fork } = require('node:child_process');
const { performance } = require('node:perf_hooks');

const ROOT = path.resolve(__dirname, '..', '..');
const WebSocket = require(path.join(ROOT, 'test', 'peers', 'node_modules', 'ws'));
const { waitFor } = require(path.join(ROOT, 'tools', 'devnet', 'devnet.js'));

const SAMPLE_MS = 250;
// The figures after the load are taken no sooner than this after the last client closed (the
// node trims its heap 11 s after the last client of a burst has gone, unless it trimmed within
// the minute before).
const AFTER_MS = 15000;

// Wall-clock milliseconds, comparable between the processes of one run.
const now = () => performance.timeOrigin + performance.now();

function parseArgs(argv) {
  const args = {
    clients: 200, subs: 10, hold: 30, perAddress: 16, ramp: 500, handshakes: 256, establish: 120, deliver: 10, settle: 30,
    procs: 1, check: false, burst: false, worker: false, first: 0, direct: false, anvilPid: 0,
  };
  const numeric = {
    '--clients': 'clients', '--subs': 'subs', '--hold': 'hold', '--per-address': 'perAddress', '--ramp': 'ramp',
    '--handshakes': 'handshakes', '--establish': 'establish', '--deliver': 'deliver', '--settle': 'settle',
    '--procs': 'procs', '--anvil-pid': 'anvilPid',
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--node') args.node = next();
    else if (a === '--anvil') args.anvil = next();
    else if (a === '--check') args.check = true;
    else if (a === '--burst') args.burst = true;
    else if (a === '--direct') args.direct = true;
    else if (a === '--worker') args.worker = true;  // one of --procs: clients --first.. of the run
    else if (a === '--first') args.first = Number(next());
    else if (numeric[a]) {
      const v = Number(next());
      if (!(v > 0)) throw new Error(`${a} must be a positive number`);
      args[numeric[a]] = v;
    } else throw new Error(`unknown argument ${a}`);
  }
  if (args.direct && !args.worker) {
    if (!args.anvil) throw new Error('--direct needs --anvil');
    args.node = args.anvil;  // the clients' target
  }
  if (!args.node || (!args.anvil && !args.worker)) throw new Error('--node and --anvil are required');
  args.procs = Math.min(Math.floor(args.procs), args.clients);
  return args;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));


function percentile(sorted, p) {
  if (!sorted.length) return null;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

function latencyFigures(values) {
  const sorted = Float64Array.from(values).sort();
  const round = (v) => (v === null ? null : Math.round(v * 10) / 10);
  return { n: sorted.length, p50_ms: round(percentile(sorted, 50)), p99_ms: round(percentile(sorted, 99)), max_ms: round(sorted.length ? sorted[sorted.length - 1] : null) };
}

function tally(map, key, n = 1) {
  map[key] = (map[key] || 0) + n;
}

// The i-th forwarded address of 198.18.0.0/15, counted from 198.18.0.1.
function forwardedAddress(i) {
  const n = i + 1;
  return `198.${18 + (n >> 16)}.${(n >> 8) & 255}.${n & 255}`;
}

// GET /stats of the node, sampled; keeps the highest of each figure.
class StatsSampler {
  constructor(url) {
    this.url = url;
    this.peak = { threads: 0, rss_kb: 0, ws_conns: 0 };
    this.last = null;
    this.failures = 0;
    this.timer = null;
    this.busy = false;
  }

  async fetch() {
    const res = await fetch(this.url, { signal: AbortSignal.timeout(2000) });
    return res.json();
  }

  async sample() {
    try {
      const s = await this.fetch();
      this.last = s;
      for (const k of Object.keys(this.peak)) if (s[k] > this.peak[k]) this.peak[k] = s[k];
      return s;
    } catch {
      this.failures++;
      return null;
    }
  }

  start() {
    this.timer = setInterval(() => {
      if (this.busy) return;
      this.busy = true;
      this.sample().finally(() => (this.busy = false));
    }, SAMPLE_MS);
  }

  stop() {
    clearInterval(this.timer);
  }
}

// No node to ask (--direct): no figures of its own, and nothing to wait for after the close.
class NoStats {
  constructor() {
    this.peak = {};
    this.last = null;
    this.failures = 0;
  }

  async fetch() {
    return {};
  }

  async sample() {
    return {};
  }

  start() {}

  stop() {}
}

// CPU milliseconds a process has used so far (user and system, from /proc; clock ticks of
// 10 ms, the kernel's USER_HZ on Linux), or null.
function processCPUms(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) * 10;  // utime, stime
  } catch {
    return null;
  }
}

// CPU over a window: cores, and microseconds per notification received.
function cpuFigures(ms, windowMs, received) {
  return { cores: Math.round((ms / windowMs) * 100) / 100, us_per_notification: received ? Math.round((ms * 1000 / received) * 10) / 10 : null };
}

// A JSON-RPC WebSocket with newHeads subscriptions: answers by id, heads by subscription id.
class Client {
  constructor(url, headers, onHead) {
    this.url = url;
    this.headers = headers;
    this.onHead = onHead;   // (client, sub, head, at) for heads under a known id
    this.pending = new Map(); // request id -> { sentAt, resolve }
    this.subs = new Map();    // subscription id -> { id, heads: Map(hash -> at), closedAt }
    this.errors = {};
    this.orderingFaults = 0;
    this.closing = false;     // we asked for the close
    this.closed = null;       // { code, early, at }
    this.opened = false;
    this.nextId = 1;
  }

  // Resolves once open, or when the attempt failed (this.opened tells which).
  open() {
    return new Promise((resolve) => {
      this.ws = new WebSocket(this.url, { headers: this.headers, perMessageDeflate: false, handshakeTimeout: 30000 });
      this.ws.on('open', () => {
        this.opened = true;
        resolve();
      });
      this.ws.on('unexpected-response', (_req, res) => {
        tally(this.errors, `upgrade refused: HTTP ${res.statusCode}`);
        res.resume();
        this.ws.terminate();
      });
      this.ws.on('error', (err) => {
        if (!this.opened && !Object.keys(this.errors).some((k) => k.startsWith('upgrade refused'))) {
          tally(this.errors, `connect: ${err.code || err.message}`);
        } else if (this.opened) {
          tally(this.errors, `socket: ${err.code || err.message}`);
        }
      });
      this.ws.on('close', (code) => {
        const at = now();
        this.closed = { code, early: this.opened && !this.closing, at };
        for (const sub of this.subs.values()) sub.closedAt ??= at;
        for (const p of this.pending.values()) p.resolve(null);
        this.pending.clear();
        resolve();
      });
      this.ws.on('message', (data) => this.onMessage(data));
    });
  }

  call(method, params) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.pending.set(id, { sentAt: now(), resolve, subscribe: method.endsWith('_subscribe') });
      this.ws.send(JSON.stringify({ jsonrpc: '2.0', id, method, params }));
    });
  }

  onMessage(data) {
    const at = now();
    let msg;
    try {
      msg = JSON.parse(data.toString());
    } catch {
      tally(this.errors, 'invalid JSON');
      return;
    }
    if (msg.method === 'eth_subscription') {
      const p = msg.params || {};
      const sub = this.subs.get(p.subscription);
      if (!sub) {
        this.orderingFaults++;
        return;
      }
      const head = p.result || {};
      if (typeof head.hash !== 'string') {
        tally(this.errors, 'notification without a head');
        return;
      }
      if (sub.heads.has(head.hash)) tally(this.errors, 'duplicate head');
      else sub.heads.set(head.hash, at);
      this.onHead(this, sub, head, at);
      return;
    }
    const p = this.pending.get(msg.id);
    if (!p) {
      tally(this.errors, 'answer to no request');
      return;
    }
    this.pending.delete(msg.id);
    // A subscription is known from its answer on: a head right behind it (in the same read,
    // before any promise callback runs) is under a known id.
    if (p.subscribe && typeof msg.result === 'string') {
      this.subs.set(msg.result, { id: msg.result, heads: new Map(), closedAt: null });
    }
    p.resolve({ msg, latencyMs: at - p.sentAt });
  }

  // Sends m subscribes, each once the one before is answered (sent at once, each would be timed
  // with the round trips of those before it), or all at once (burst); resolves with their answer
  // latencies once all are answered.
  async subscribe(m, burst = false) {
    let answers;
    if (burst) {
      answers = await Promise.all(Array.from({ length: m }, () => this.call('eth_subscribe', ['newHeads'])));
    } else {
      answers = [];
      for (let i = 0; i < m; i++) {
        const a = await this.call('eth_subscribe', ['newHeads']);
        answers.push(a);
        if (!a) break;
      }
    }
    const latencies = [];
    for (const a of answers) {
      if (!a) continue;  // the connection ended first
      latencies.push(a.latencyMs);
      if (typeof a.msg.result !== 'string') tally(this.errors, `subscribe: ${a.msg.error ? a.msg.error.message : 'no result'}`);
    }
    return latencies;
  }

  close() {
    this.closing = true;
    if (this.closed) return Promise.resolve();
    return new Promise((resolve) => {
      this.ws.once('close', resolve);
      if (this.ws.readyState === WebSocket.CONNECTING) this.ws.terminate();
      else this.ws.close(1000);
    });
  }
}

// Opens clients first..first+count-1 (of the whole run) with their subscriptions, within
// establishMs; calls progress every 5 s.
async function establish(args, first, count, establishMs, ramp, handshakes, progress) {
  const nodeUrl = `ws://${args.node}/`;
  const clients = [];
  const subscribeLatencies = [];
  const started = performance.now();
  // The ramp and the subscribes end by the deadline, whatever the node does; what is not
  // established by then counts as missing every head.
  const deadline = started + establishMs;
  let deadlineTimer;
  const deadlinePassed = new Promise((r) => (deadlineTimer = setTimeout(r, establishMs)));
  const ticker = setInterval(() => progress(clients), 5000);
  let inFlight = 0;
  let slotFree = null;
  const attempts = [];
  for (let i = 0; i < count && performance.now() < deadline; i++) {
    const due = started + (i * 1000) / ramp;
    const t = performance.now();
    if (due > t) await sleep(due - t);
    while (inFlight >= handshakes && performance.now() < deadline) {
      await Promise.race([new Promise((r) => (slotFree = r)), deadlinePassed]);
    }
    if (performance.now() >= deadline) break;
    const c = new Client(nodeUrl, { 'X-Forwarded-For': forwardedAddress(Math.floor((first + i) / args.perAddress)) }, () => {});
    clients.push(c);
    inFlight++;
    attempts.push(c.open().then(async () => {
      inFlight--;
      if (slotFree) {
        const r = slotFree;
        slotFree = null;
        r();
      }
      if (c.opened && !c.closed) subscribeLatencies.push(...(await c.subscribe(args.subs, args.burst)));
    }));
  }
  const inTime = await Promise.race([Promise.all(attempts).then(() => true), deadlinePassed.then(() => false)]);
  clearTimeout(deadlineTimer);
  clearInterval(ticker);
  return { clients, subscribeLatencies, inTime };
}

function counts(clients) {
  return { attempted: clients.length, opened: clients.filter((c) => c.opened).length, subs: clients.reduce((n, c) => n + c.subs.size, 0) };
}

// After the window (heads: [hash, at] of the reference): waits up to --deliver seconds for every
// subscription to have them all, then what the clients saw.
async function collect(args, clients, heads) {
  const refAt = new Map(heads);
  const subs = clients.flatMap((c) => [...c.subs.values()]);
  const missing = (sub) => heads.reduce((n, [hash]) => n + (sub.heads.has(hash) ? 0 : 1), 0);
  let delivered = true;
  try {
    await waitFor('every head of the window delivered', args.deliver * 1000,
      () => subs.every((sub) => sub.closedAt !== null || missing(sub) === 0), { intervalMs: 100 });
  } catch {
    delivered = false;
  }
  const missedBy = {};  // heads missed -> subscriptions
  let everyHead = 0;
  const delays = new Float64Array(subs.length * heads.length);
  let n = 0;
  for (const sub of subs) {
    const m = missing(sub);
    if (m === 0) everyHead++;
    tally(missedBy, m);
    for (const [hash] of heads) {
      const got = sub.heads.get(hash);
      if (got !== undefined) delays[n++] = got - refAt.get(hash);
    }
  }
  const earlyCloses = {};
  const errors = {};
  let orderingFaults = 0;
  for (const c of clients) {
    if (c.closed && c.closed.early) tally(earlyCloses, c.closed.code);
    for (const [k, v] of Object.entries(c.errors)) tally(errors, k, v);
    orderingFaults += c.orderingFaults;
  }
  return { ...counts(clients), delivered, everyHead, missedBy, delays: delays.subarray(0, n), earlyCloses, errors, orderingFaults };
}

const closeAll = (clients) => Promise.all(clients.map((c) => c.close()));

// One of --procs: establishes its clients, then answers the coordinator's "collect" and "close".
async function worker(args) {
  const send = (m) => new Promise((r) => process.send(m, r));
  const ramp = args.ramp;
  const est = await establish(args, args.first, args.clients, args.establish * 1000, ramp, args.handshakes,
    (clients) => send({ type: 'progress', ...counts(clients) }));
  const done = new Promise((resolve) => {
    process.on('message', async (m) => {
      if (m.type === 'collect') await send({ type: 'collected', ...(await collect(args, est.clients, m.heads)) });
      if (m.type === 'close') {
        await closeAll(est.clients);
        await send({ type: 'closed' });
        resolve();
      }
    });
  });
  await send({ type: 'established', inTime: est.inTime, latencies: Float64Array.from(est.subscribeLatencies), ...counts(est.clients) });
  await done;
  return 0;
}

// The processes of --procs, each with its share of the clients.
function startWorkers(args, onProgress) {
  const workers = [];
  for (let k = 0; k < args.procs; k++) {
    const first = Math.floor((k * args.clients) / args.procs);
    const count = Math.floor(((k + 1) * args.clients) / args.procs) - first;
    const share = (v) => String(Math.max(1, v / args.procs));
    const child = fork(__filename, ['--worker', '--node', args.node, '--first', String(first), '--clients', String(count),
      '--subs', String(args.subs), '--per-address', String(args.perAddress), '--ramp', share(args.ramp),
      '--handshakes', share(args.handshakes), '--establish', String(args.establish), '--deliver', String(args.deliver),
      ...(args.burst ? ['--burst'] : [])], { serialization: 'advanced' });
    const w = { child, waiters: {}, progress: { attempted: 0, opened: 0, subs: 0 } };
    child.on('message', (m) => {
      if (m.type === 'progress') {
        w.progress = m;
        onProgress();
      }
      const waiter = w.waiters[m.type];
      if (waiter) {
        delete w.waiters[m.type];
        waiter(m);
      }
    });
    child.on('exit', (code) => {
      for (const waiter of Object.values(w.waiters)) waiter({ type: 'exit', code, failed: true });
    });
    w.next = (type) => new Promise((r) => (w.waiters[type] = r));
    w.established = w.next('established');
    workers.push(w);
  }
  return workers;
}

function merge(parts) {
  const out = { attempted: 0, opened: 0, subs: 0, delivered: true, everyHead: 0, missedBy: {}, earlyCloses: {}, errors: {}, orderingFaults: 0 };
  const delays = [];
  for (const p of parts) {
    if (p.failed) {
      tally(out.errors, `load process exited (${p.code})`);
      out.delivered = false;
      continue;
    }
    for (const k of ['attempted', 'opened', 'subs', 'everyHead', 'orderingFaults']) out[k] += p[k];
    out.delivered &&= p.delivered;
    for (const k of ['missedBy', 'earlyCloses', 'errors']) for (const [key, v] of Object.entries(p[k])) tally(out[k], key, v);
    delays.push(p.delays);
  }
  out.delays = delays;
  return out;
}

async function run(args) {
  const statsUrl = `http://${args.node}/stats`;
  const sampler = args.direct ? new NoStats() : new StatsSampler(statsUrl);
  const idle = await sampler.fetch();

  // The reference: straight on anvil.
  const refHeads = new Map(); // hash -> { number, at }
  const reference = new Client(`ws://${args.anvil}`, {}, (_c, _s, head, at) => refHeads.set(head.hash, { number: head.number, at }));
  await reference.open();
  if (!reference.opened) throw new Error(`reference subscription on anvil: ${JSON.stringify(reference.errors)}`);
  await reference.subscribe(1);
  if (reference.subs.size !== 1) throw new Error(`reference subscription on anvil: ${JSON.stringify(reference.errors)}`);

  sampler.start();
  const started = performance.now();
  const report = (c) => {
    const s = sampler.last || {};
    console.error(`ws load: ${Math.round((performance.now() - started) / 1000)} s: ${c.opened} of ${c.attempted} open, ` +
      `${c.subs} subscriptions; node threads ${s.threads}, RSS ${Math.round((s.rss_kb || 0) / 1024)} MiB`);
  };
  let establishedInTime;
  let subscribeLatencies;
  let gather;    // heads -> the merged figures of every client
  let closeEvery;
  if (args.procs <= 1) {
    const est = await establish(args, 0, args.clients, args.establish * 1000, args.ramp, args.handshakes, (clients) => report(counts(clients)));
    establishedInTime = est.inTime;
    subscribeLatencies = est.subscribeLatencies;
    gather = async (heads) => merge([await collect(args, est.clients, heads)]);
    closeEvery = () => closeAll(est.clients);
  } else {
    let lastReport = 0;
    const workers = startWorkers(args, () => {
      if (performance.now() - lastReport < 4000) return;
      lastReport = performance.now();
      report(workers.reduce((t, w) => ({ attempted: t.attempted + w.progress.attempted, opened: t.opened + w.progress.opened, subs: t.subs + w.progress.subs }), { attempted: 0, opened: 0, subs: 0 }));
    });
    const established = await Promise.all(workers.map((w) => w.established));
    establishedInTime = established.every((e) => e.inTime);
    subscribeLatencies = established.flatMap((e) => (e.failed ? [] : Array.from(e.latencies)));
    gather = async (heads) => {
      const parts = workers.map((w) => w.next('collected'));
      for (const w of workers) w.child.send({ type: 'collect', heads });
      return merge(await Promise.all(parts));
    };
    closeEvery = async () => {
      const closed = workers.map((w) => w.next('closed'));
      for (const w of workers) w.child.send({ type: 'close' });
      await Promise.all(closed);
      for (const w of workers) if (w.child.connected) w.child.disconnect();
    };
  }
  const rampSeconds = (performance.now() - started) / 1000;

  const holdStart = now();
  const cpuStart = await sampler.fetch().catch(() => null);
  const anvilCPUStart = args.anvilPid ? processCPUms(args.anvilPid) : null;
  await sleep(args.hold * 1000);
  const cpuEnd = await sampler.fetch().catch(() => null);
  const anvilCPUEnd = args.anvilPid ? processCPUms(args.anvilPid) : null;
  const holdEnd = now();
  const windowHeads = [...refHeads].filter(([, h]) => h.at >= holdStart && h.at <= holdEnd).map(([hash, h]) => [hash, h.at]);
  const seen = await gather(windowHeads);
  const requested = args.clients * args.subs;
  const missedBy = seen.missedBy;
  tally(missedBy, 'never established', requested - seen.subs);
  if (missedBy['never established'] === 0) delete missedBy['never established'];
  const delays = new Float64Array(seen.delays.reduce((n, d) => n + d.length, 0));
  let at = 0;
  for (const d of seen.delays) {
    delays.set(d, at);
    at += d.length;
  }
  let nodeCPU = null;
  if (cpuStart && cpuEnd && cpuStart.cpu_ms !== undefined) {
    // The window's heads that arrived.
    nodeCPU = cpuFigures(cpuEnd.cpu_ms - cpuStart.cpu_ms, holdEnd - holdStart, delays.length);
  }
  const anvilCPU = anvilCPUStart !== null && anvilCPUEnd !== null ? cpuFigures(anvilCPUEnd - anvilCPUStart, holdEnd - holdStart, delays.length) : null;

  await closeEvery();
  await reference.close();
  const closedAt = performance.now();
  let settled = true;
  let after = null;
  let lastThreads = null;
  let sameSince = 0;
  let lastRSS = null;
  let rssSince = 0;
  // Straight on anvil there is no node to wait for.
  if (!args.direct) {
    try {
      after = await waitFor('the node settled', args.settle * 1000, async () => {
        const s = await sampler.sample();
        if (!s) return null;
        const t = performance.now();
        if (s.threads !== lastThreads) {
          lastThreads = s.threads;
          sameSince = t;
        }
        if (lastRSS === null || Math.abs(s.rss_kb - lastRSS) > 1024) {
          lastRSS = s.rss_kb;
          rssSince = t;
        }
        const threadsSettled = s.threads <= idle.threads || t - sameSince >= 1000;
        return s.ws_conns === 0 && threadsSettled && t - rssSince >= 3000 && t - closedAt >= AFTER_MS ? s : null;
      }, { intervalMs: SAMPLE_MS });
    } catch {
      settled = false;
      after = sampler.last;
    }
  }
  sampler.stop();

  const figures = {
    target: args.direct ? 'anvil' : 'node',
    clients: args.clients,
    subs_per_client: args.subs,
    hold_s: args.hold,
    per_address: args.perAddress,
    procs: Math.max(1, args.procs),
    ramp_s: Math.round(rampSeconds * 10) / 10,
    established_in_time: establishedInTime,
    attempted: seen.attempted,
    opened: seen.opened,
    subscriptions: { requested, established: seen.subs },
    idle: { threads: idle.threads, rss_kb: idle.rss_kb },
    peak: { threads: sampler.peak.threads, rss_kb: sampler.peak.rss_kb, ws_conns: sampler.peak.ws_conns },
    after: after ? { threads: after.threads, rss_kb: after.rss_kb, ws_conns: after.ws_conns } : null,
    settled,
    settle_s: Math.round((performance.now() - closedAt) / 100) / 10,
    stats_failures: sampler.failures,
    node_cpu_in_hold: nodeCPU,
    anvil_cpu_in_hold: anvilCPU,
    subscribe_latency: latencyFigures(subscribeLatencies),
    window_heads: windowHeads.length,
    every_head: { subscriptions: seen.everyHead, share: requested ? seen.everyHead / requested : 1 },
    delivered_in_time: seen.delivered,
    missed: missedBy,
    notification_delay: latencyFigures(delays),
    early_closes: seen.earlyCloses,
    ordering_faults: seen.orderingFaults,
    errors: seen.errors,
  };
  return figures;
}

function summary(f) {
  const mb = (kb) => (kb === undefined || kb === null ? '?' : `${Math.round(kb / 1024)} MiB`);
  const lat = (l) => `p50 ${l.p50_ms} ms, p99 ${l.p99_ms} ms, max ${l.max_ms} ms (${l.n})`;
  const cpu = (c) => (c ? `${c.cores} cores, ${c.us_per_notification} us per notification` : '?');
  const direct = f.target === 'anvil';
  return [
    `ws load${direct ? ' straight on anvil' : ''}: ${f.clients} clients x ${f.subs_per_client} subscriptions, ${f.per_address} per address, hold ${f.hold_s} s (ramp ${f.ramp_s} s), ${f.procs} load process(es)`,
    `  opened ${f.opened} of ${f.attempted} tried${f.established_in_time ? '' : ' (establishing ran out of time)'}, subscriptions established ${f.subscriptions.established} of ${f.subscriptions.requested}`,
    ...(direct ? [] : [
      `  node threads: idle ${f.idle.threads}, peak ${f.peak.threads}, after ${f.after ? f.after.threads : '?'}${f.settled ? '' : ' (not settled)'}`,
      `  node RSS:     idle ${mb(f.idle.rss_kb)}, peak ${mb(f.peak.rss_kb)}, after ${mb(f.after && f.after.rss_kb)}`,
      `  node CPU in the hold: ${cpu(f.node_cpu_in_hold)}`,
    ]),
    ...(f.anvil_cpu_in_hold ? [`  anvil CPU in the hold: ${cpu(f.anvil_cpu_in_hold)}`] : []),
    `  subscribe answer: ${lat(f.subscribe_latency)}`,
    `  every head of the window (${f.window_heads}): ${f.every_head.subscriptions} (${(100 * f.every_head.share).toFixed(2)} %); missed -> subscriptions ${JSON.stringify(f.missed)}`,
    `  notification delay after anvil's own: ${lat(f.notification_delay)}`,
    `  early closes by code ${JSON.stringify(f.early_closes)}; ordering faults ${f.ordering_faults}; errors ${JSON.stringify(f.errors)}`,
  ].join('\n');
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  if (args.worker) return worker(args);
  const f = await run(args);
  console.log(summary(f));
  console.log(JSON.stringify(f));
  if (args.check) {
    const ok = f.window_heads > 0 && f.subscriptions.established === f.subscriptions.requested && f.every_head.share === 1 &&
      f.ordering_faults === 0;
    if (!ok) {
      console.error('ws load: not every subscription was established and got every head');
      return 1;
    }
  }
  return 0;
}

main().then((code) => process.exit(code), (err) => {
  console.error(`ws load: ${err.stack || err}`);
  process.exit(1);
});
