'use strict';
// What viem clients leave in a full node's log: a devnet, then clients of viem's WebSocket
// transport with its keep-alive on (a `net_version` request every interval, which the node
// does not serve) that watch new heads and read the block number, for a spell; then the lines
// the full node wrote meanwhile, counted by level, and the ERROR lines themselves. Exits 1 when
// the node wrote an ERROR line.
//
//   node bench/devnet/viem_keepalive.js [--seconds S] [--keepalive-ms MS] [--clients N] [--binary PATH]
//
// Defaults: 120 s, viem's own 30000 ms, 1 client. viem is found by Node's module search
// (NODE_PATH, or test/peers/node_modules); without it the run is skipped.
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const devnetLib = require(path.join(ROOT, 'tools', 'devnet', 'devnet.js'));

function parseArgs(argv) {
  const args = { seconds: 120, keepAliveMs: 30000, clients: 1, binary: process.env.TARNWELL_NODE_BINARY || devnetLib.DEFAULT_BINARY };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--seconds') args.seconds = Number(argv[++i]);
    else if (argv[i] === '--keepalive-ms') args.keepAliveMs = Number(argv[++i]);
    else if (argv[i] === '--clients') args.clients = Number(argv[++i]);
    else if (argv[i] === '--binary') args.binary = argv[++i];
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!(args.seconds > 0) || !(args.keepAliveMs > 0) || !(args.clients >= 1)) {
    throw new Error('--seconds, --keepalive-ms and --clients take positive numbers');
  }
  return args;
}

function viemLib() {
  try {
    return require(require.resolve('viem', { paths: [devnetLib.PEERS, ...(process.env.NODE_PATH || '').split(':').filter(Boolean)] }));
  } catch {
    return null;
  }
}

// The whole lines of a log file from a byte offset on, parsed (a line that does not parse is
// counted under "unparsed").
function linesFrom(file, offset) {
  const text = fs.readFileSync(file).subarray(offset).toString('utf8');
  return text.split('\n').filter((l) => l.trim() !== '').map((l) => {
    try {
      return JSON.parse(l);
    } catch {
      return { level: 'unparsed', message: l };
    }
  });
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const viem = viemLib();
  const missing = devnetLib.peersMissing(args.binary) || (viem ? null : 'viem (npm install viem, then NODE_PATH)');
  if (missing) {
    process.stdout.write(`viem keep-alive probe: skipped, needs ${missing}\n`);
    return 0;
  }
  const devnet = await devnetLib.up({ freePorts: true, binary: args.binary });
  const clients = [];
  const unwatch = [];
  let heads = 0;
  let reads = 0;
  let clientErrors = 0;
  let log;
  let offset;
  try {
    const full = devnet.node('full');
    log = path.join(full.folder, 'node.log');
    offset = fs.statSync(log).size;
    for (let i = 0; i < args.clients; i++) {
      const client = viem.createPublicClient({
        // A URL of its own: viem shares one socket among the clients of one URL and options.
        transport: viem.webSocket(`${full.urls.ws}?client=${i}`, { keepAlive: { interval: args.keepAliveMs }, reconnect: false }),
      });
      clients.push(client);
      unwatch.push(client.watchBlockNumber({
        onBlockNumber: () => { heads++; },
        onError: () => { clientErrors++; },
      }));
    }
    const deadline = Date.now() + args.seconds * 1000;
    await devnetLib.waitFor(`${args.seconds} s of viem clients`, args.seconds * 1000 + 10000, async () => {
      await Promise.all(clients.map((c) => c.getBlockNumber().then(() => { reads++; }, () => { clientErrors++; })));
      return Date.now() >= deadline;
    }, { intervalMs: 2000 });
  } finally {
    for (const u of unwatch) u();
    for (const c of clients) {
      try {
        (await c.transport.getRpcClient()).close();
      } catch {
        // already closed
      }
    }
  }
  const lines = linesFrom(log, offset);
  await devnet.down();
  const byLevel = {};
  for (const l of lines) byLevel[l.level] = (byLevel[l.level] || 0) + 1;
  const handlerLines = {};
  for (const l of lines.filter((x) => x.message === 'Error received from handler function')) {
    handlerLines[l.level] = (handlerLines[l.level] || 0) + 1;
  }
  const errors = lines.filter((l) => l.level === 'error' || l.level === 'fatal' || l.level === 'unparsed');
  const out = {
    seconds: args.seconds,
    keepAliveMs: args.keepAliveMs,
    clients: args.clients,
    keepAlivesExpected: args.clients * Math.floor((args.seconds * 1000) / args.keepAliveMs),
    headsSeen: heads,
    blockNumberReads: reads,
    clientErrors,
    nodeLogLines: byLevel,
    handlerErrorLines: handlerLines,
    errorLines: errors.slice(0, 20).map((l) => `${l.message}${l.error ? `: ${l.error}` : ''}${l.method ? ` (${l.method})` : ''}`),
  };
  process.stdout.write(JSON.stringify(out, null, 2) + '\n');
  return errors.length === 0 && heads > 0 ? 0 : 1;
}

main().then(
  (code) => process.exit(code),
  (e) => {
    process.stderr.write(`viem keep-alive probe failed: ${e.stack || e}\n`);
    process.exit(1);
  },
);
