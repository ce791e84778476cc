'use strict';
// The subcommands of devnet.js that act on a running devnet, found by its devnet.json:
//
//   deploy <contract file> [args...]      a deploy transaction of the file's code to a new address
//   call <address> <method> [args...]     a call transaction of the method
//   read <address> <method> [args...]     tarn_call of type read, on one node or with --all on each
//   wait <txId> [--status NAME]           waits until the transaction has the status (Finalized)
//
// Options: --data DIR (the devnet's folder; default the folder of the last `devnet.js up` of this
// checkout), --node NAME (the node that relays the transaction or answers; default full),
// --all (read: every node), --timeout S (the wait's deadline; default 300). Each argument is
// JSON when it parses as JSON, else a text: `store x 42` calls store("x", 42).
//
// deploy prints "contract <address>", every transaction "transaction <id>" and then its final
// "status <name> (<number>)"; wait prints such a line for each status it sees, the first and
// every change; read prints each node's answer decoded. A failure prints one line
// "devnet <command>: <reason>" and exits 1 (2 for a wrong command line).
const fs = require('node:fs');
const path = require('node:path');

const { ROOT, ethersLib } = require('./devnet.js');
const client = require('./client.js');

// The folder of the last `up` started from the command line of this checkout.
const LAST_UP = path.join(ROOT, 'build', 'devnet-last');

const USAGE = [
  'usage: devnet.js up [--data DIR] [--free-ports] [--binary PATH]',
  '       devnet.js deploy <contract file> [args...] [--data DIR] [--node NAME] [--timeout S]',
  '       devnet.js call <address> <method> [args...] [--data DIR] [--node NAME] [--timeout S]',
  '       devnet.js read <address> <method> [args...] [--data DIR] [--node NAME | --all]',
  '       devnet.js wait <txId> [--status NAME] [--data DIR] [--node NAME] [--timeout S]',
].join('\n');

// A wrong command line: exits 2 with the usage.
class UsageError extends Error {}

const POSITIONALS = { deploy: [1, 'a contract file'], call: [2, 'an address and a method'],
  read: [2, 'an address and a method'], wait: [1, 'a transaction id'] };

function parse(command, argv) {
  const opts = { positional: [], node: 'full', all: false, timeoutS: 300, status: client.FINALIZED };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new UsageError(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--') {
      opts.positional.push(...argv.slice(i + 1));
      break;
    }
    if (!a.startsWith('--')) opts.positional.push(a);
    else if (a === '--data') opts.dataDir = value();
    else if (a === '--node') opts.node = value();
    else if (a === '--all' && command === 'read') opts.all = true;
    else if (a === '--status' && command === 'wait') opts.status = client.statusCode(value());
    else if (a === '--timeout' && command !== 'read') {
      opts.timeoutS = Number(value());
      if (!(opts.timeoutS > 0)) throw new UsageError(`--timeout takes seconds above 0, not ${argv[i]}`);
    } else throw new UsageError(`unknown option ${a}`);
  }
  const [count, what] = POSITIONALS[command];
  if (opts.positional.length < count) throw new UsageError(`${command} needs ${what}`);
  if (command === 'wait' && opts.positional.length > 1) throw new UsageError('wait takes one transaction id');
  return opts;
}

// An argument as a value: JSON when it parses, else the text itself.
function argValue(text) {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

// The devnet.json of --data, or of the last up; fails unless its devnet process still runs.
function loadState(dataDir) {
  let dir = dataDir;
  if (!dir) {
    if (!fs.existsSync(LAST_UP)) throw new Error(`no --data given and no devnet started here (${LAST_UP} is missing)`);
    dir = fs.readFileSync(LAST_UP, 'utf8').trim();
  }
  const file = path.join(dir, 'devnet.json');
  if (!fs.existsSync(file)) throw new Error(`no devnet.json in ${dir} (not a devnet folder, or not up yet)`);
  const state = JSON.parse(fs.readFileSync(file, 'utf8'));
  if (!state.devnetPid || !alive(state.devnetPid)) {
    throw new Error(`the devnet of ${dir} is not running (its process ${state.devnetPid} is gone)`);
  }
  return state;
}

function nodeOf(state, name) {
  const node = state.nodes[name];
  if (!node) throw new Error(`no node ${name} (nodes: ${Object.keys(state.nodes).join(', ')})`);
  return node;
}

function address(text) {
  if (!ethersLib().isAddress(text)) throw new Error(`not an address: ${text}`);
  return ethersLib().getAddress(text);
}

// A connection failure names the node instead of saying "fetch failed".
async function onNode(name, f) {
  try {
    return await f();
  } catch (e) {
    const cause = e.cause && (e.cause.code || e.cause.message);
    if (cause) e.message = `${name}: ${cause}`;
    else if (!e.rpc && !e.fatal) e.message = `${name}: ${e.message}`;
    throw e;
  }
}

// Sends the transaction through the node, prints its id, waits for and prints its status.
async function transact(state, opts, recipient, data, out) {
  const { rpc } = nodeOf(state, opts.node);
  const wallet = await onNode('anvil', () => client.fundedWallet(state.chain.anvil, rpc, { chainId: state.chain.chainId }));
  try {
    const txId = await onNode(opts.node, () => client.addTransaction(wallet, state.consensus.contracts.ConsensusMain,
      recipient, data));
    out(`transaction ${txId}`);
    await waitAndPrint(state, opts, txId, out);
  } finally {
    wallet.provider.destroy();
  }
}

// Prints the final status; with everyStatus each status the node reports as it changes, from
// the first (an id the chain does not know stays Uninitialized until the wait times out).
async function waitAndPrint(state, opts, txId, out, { everyStatus = false } = {}) {
  const { rpc } = nodeOf(state, opts.node);
  const print = (s) => out(`status ${client.statusText(s.statusCode)}`);
  const s = await onNode(opts.node, () => client.awaitStatus(rpc, txId,
    { status: opts.status, timeoutMs: opts.timeoutS * 1000, label: `transaction ${txId}`, onStatus: everyStatus ? print : undefined }));
  if (!everyStatus) print(s);
}

// One node's answer to a read, as a line: the decoded data, or the run's status when it failed.
async function answerLine(state, name, recipient, method, args) {
  const { rpc } = nodeOf(state, name);
  const r = await onNode(name, () => client.readCall(rpc, recipient, method, args));
  if (r.status && r.status.code !== 0) return `${r.status.message || 'failed'} (${r.status.code}): ${await client.decode(r.data)}`;
  return client.decode(r.data);
}

const COMMANDS = {
  async deploy(state, opts, out) {
    const [file, ...rest] = opts.positional;
    if (!fs.existsSync(file)) throw new Error(`no contract file ${file}`);
    const recipient = ethersLib().Wallet.createRandom().address;
    const data = await client.deployData(fs.readFileSync(file), rest.length ? { args: rest.map(argValue) } : {});
    out(`contract ${recipient}`);
    await transact(state, opts, recipient, data, out);
  },

  async call(state, opts, out) {
    const [to, method, ...rest] = opts.positional;
    await transact(state, opts, address(to), await client.callData(method, rest.map(argValue)), out);
  },

  async read(state, opts, out) {
    const [to, method, ...rest] = opts.positional;
    const recipient = address(to);
    const names = opts.all ? Object.keys(state.nodes) : [opts.node];
    const lines = await Promise.all(names.map((n) => answerLine(state, n, recipient, method, rest.map(argValue))));
    if (!opts.all) return out(lines[0]);
    const width = Math.max(...names.map((n) => n.length)) + 2;
    names.forEach((n, i) => out(`${n.padEnd(width)}${lines[i]}`));
    if (lines.some((l) => l !== lines[0])) throw new Error('the nodes answer differently');
  },

  async wait(state, opts, out) {
    await waitAndPrint(state, opts, opts.positional[0], out, { everyStatus: true });
  },
};

// Runs one subcommand; resolves with the exit code. out and err take one line each.
async function run(command, argv, { out = (l) => process.stdout.write(`${l}\n`), err = (l) => process.stderr.write(`${l}\n`) } = {}) {
  let opts;
  try {
    opts = parse(command, argv);
  } catch (e) {
    const usage = USAGE.split('\n').find((l) => l.includes(`devnet.js ${command} `)).trim().replace(/^usage: /, '');
    err(`devnet ${command}: ${e.message} (usage: ${usage})`);
    return 2;
  }
  try {
    const state = loadState(opts.dataDir);
    try {
      ethersLib();
    } catch {
      throw new Error('needs ethers (npm ci in test/peers; scripts/devnet does it)');
    }
    await COMMANDS[command](state, opts, out);
    return 0;
  } catch (e) {
    err(`devnet ${command}: ${String(e.message).split('\n')[0]}`);
    return 1;
  }
}

function recordUp(dataDir) {
  fs.mkdirSync(path.dirname(LAST_UP), { recursive: true });
  fs.writeFileSync(LAST_UP, `${dataDir}\n`);
}

module.exports = { COMMANDS, USAGE, LAST_UP, run, recordUp };
