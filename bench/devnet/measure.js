'use strict';
// Start-up and idle figures of a devnet's processes on this machine: per node the time from
// exec to "Started all dependencies" and to tarn_syncing blocksBehind 0, its resident memory
// and thread count after an idle spell; beside them anvil's time to its first answer and its
// idle memory, and `tarnwell-node version` as the floor of any process start.
//
//   node bench/devnet/measure.js [--idle S] [--binary PATH]
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const devnetLib = require(path.join(ROOT, 'tools', 'devnet', 'devnet.js'));

function parseArgs(argv) {
  const args = { idle: 60, binary: process.env.TARNWELL_NODE_BINARY || devnetLib.DEFAULT_BINARY };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--idle') args.idle = Number(argv[++i]);
    else if (argv[i] === '--binary') args.binary = argv[++i];
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!(args.idle >= 0)) throw new Error('--idle takes seconds');
  return args;
}

// VmRSS (MiB) and Threads of a live process.
function procFigures(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number((new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status) || [])[1]);
  return { rssMiB: field('VmRSS') / 1024, threads: field('Threads') };
}

// The fastest of several `version` runs: what exec, loading and exit cost the binary alone.
function versionFloorMs(binary, runs = 5) {
  let best = Infinity;
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    const r = spawnSync(binary, ['version'], { stdio: 'ignore' });
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    if (r.status !== 0) throw new Error(`${binary} version exited ${r.status}`);
    best = Math.min(best, ms);
  }
  return best;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const missing = devnetLib.peersMissing(args.binary);
  if (missing) {
    process.stdout.write(`bench devnet: skipped, needs ${missing}\n`);
    return 0;
  }
  const floor = versionFloorMs(args.binary);
  const devnet = await devnetLib.up({ freePorts: true, binary: args.binary });
  let rows;
  let anvil;
  try {
    const deadline = Date.now() + args.idle * 1000;
    await devnetLib.waitFor(`${args.idle} s idle`, args.idle * 1000 + 5000, () => Date.now() >= deadline, { intervalMs: 250 });
    rows = [...devnet.nodes.values()].map((n) => {
      const run = n.runs[n.runs.length - 1];
      return { name: n.name, toDependencies: run.dependenciesAt - run.spawnedAt, toSynced: run.syncedAt - run.spawnedAt,
        ...procFigures(n.proc.pid) };
    });
    anvil = { toAnswer: devnet.anvil.answeredAfterMs, ...procFigures(devnet.anvil.pid) };
  } finally {
    const failed = await devnet.down();
    if (failed.length) process.stderr.write(`bench devnet: nodes that did not exit 0: ${failed.join(', ')}\n`);
    fs.rmSync(devnet.dataDir, { recursive: true, force: true });
  }
  const ms = (v) => `${Math.round(v)} ms`.padStart(9);
  const out = [
    `devnet figures after ${args.idle} s idle (load average ${require('node:os').loadavg().map((x) => x.toFixed(1)).join(' ')})`,
    `${'process'.padEnd(13)}${'exec→deps'.padStart(9)}  ${'exec→synced'.padStart(11)}  ${'RSS'.padStart(9)}  threads`,
    ...rows.map((r) => `${r.name.padEnd(13)}${ms(r.toDependencies)}  ${ms(r.toSynced).padStart(11)}  ${`${r.rssMiB.toFixed(1)} MiB`.padStart(9)}  ${r.threads}`),
    `${'anvil'.padEnd(13)}${ms(anvil.toAnswer)}  ${'(answers)'.padStart(11)}  ${`${anvil.rssMiB.toFixed(1)} MiB`.padStart(9)}  ${anvil.threads}`,
    `${'version'.padEnd(13)}${ms(floor)}  (exec to exit of \`tarnwell-node version\`, best of 5)`,
  ];
  process.stdout.write(out.join('\n') + '\n');
  return 0;
}

main().then((code) => process.exit(code), (e) => {
  process.stderr.write(`bench devnet failed: ${e.stack || e}\n`);
  process.exit(1);
});
