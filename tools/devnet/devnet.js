'use strict';
// A local Tarnwell network of real processes on 127.0.0.1: anvil (a block every second, chain
// id 31337) behind a TCP forwarder of our own on the chain port, the stand-in consensus
// contracts, one stand-in Zelkor manager, and `tarnwell-node run` for a full node and three
// validators, each on a folder of its own.
//
//   node tools/devnet/devnet.js up [--data DIR] [--free-ports] [--binary PATH] [--managed]
//
// --managed: no shared manager; each node starts a stand-in manager of its own from a Zelkor
// root in its folder (zelkor.start_manager: true), as a production node does.
//
// On a running devnet, `deploy`, `call`, `read` and `wait` send and follow its transactions and
// ask its nodes (commands.js; client.js holds what they and the end-to-end test share).
//
// As a module: `up(options)` starts the network and resolves with a Devnet, whose
// stopNode(name, signal), startNode(name), chainOutage(ms) and down() steer it.
//
// Each node's password is random, kept in `password` (0600) in its folder and handed to the
// node only as TARNWELLNODE_PASSWORD in its environment. anvil runs with a $HOME inside the
// data folder: it pages old states to $HOME/.foundry/anvil/tmp.
const { spawn, execFile } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const PEERS = path.join(ROOT, 'test', 'peers', 'node_modules');
const ANVIL = path.join(PEERS, '.bin', 'anvil');
const MANAGER = path.join(ROOT, 'test', 'standins', 'zelkor', 'bin', 'zelkor-modules');
const MAKE_ROOT = path.join(ROOT, 'test', 'standins', 'zelkor', 'make_root.py');
const DEFAULT_BINARY = path.join(ROOT, 'build', 'default', 'cmd', 'node', 'tarnwell-node');
const HOST = '127.0.0.1';
const CHAIN_ID = 31337;
const STEP_TIMEOUT_S = 10;
// Reserved at the end of each step to send its transaction; the engine's own 30 s would leave
// no time to run anything in a 10 s step.
const CHAIN_SUBMIT_BUFFER = '3s';
const NODE_NAMES = ['full', 'validator-1', 'validator-2', 'validator-3'];
const STOP_LIMIT_MS = 15000;

// Loaded on first use, so that a missing npm peer is reported by `peersMissing`, not at require.
function ethersLib() {
  return require(path.join(PEERS, 'ethers')).ethers;
}

// What a devnet needs on this machine, or null when everything is there.
function peersMissing(binary = DEFAULT_BINARY) {
  const missing = [];
  if (!fs.existsSync(ANVIL)) missing.push(`anvil (${ANVIL}; npm ci in test/peers)`);
  if (!fs.existsSync(path.join(PEERS, 'ethers'))) missing.push('ethers (npm ci in test/peers)');
  if (!fs.existsSync(binary)) missing.push(`the node binary ${binary}`);
  if (!onPath('python3')) missing.push('python3 (the Zelkor stand-in)');
  return missing.length ? missing.join(', ') : null;
}

// Whether an executable of that name is on PATH (looked up, not run: a version manager's shim
// can take seconds to start on a busy machine).
function onPath(cmd) {
  return (process.env.PATH || '').split(path.delimiter).some((dir) => {
    try {
      fs.accessSync(path.join(dir || '.', cmd), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls check() until it returns a value other than undefined/false, or the deadline passes;
// the error names what was awaited and the last failure seen.
async function waitFor(what, timeoutMs, check, { intervalMs = 200 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last = null;
  for (;;) {
    try {
      const v = await check();
      if (v !== undefined && v !== false && v !== null) return v;
    } catch (e) {
      if (e && e.fatal) throw e;
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`${what}: not within ${timeoutMs / 1000} s${last ? ` (last: ${last.message || last})` : ''}`);
    }
    await sleep(intervalMs);
  }
}

// A failure that ends a wait at once (a process that exited, say).
function fatal(message) {
  const e = new Error(message);
  e.fatal = true;
  return e;
}

async function jsonRpc(url, method, params = [], { timeoutMs = 10000 } = {}) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const body = await res.json();
  if (body.error) {
    const e = new Error(`${method}: ${body.error.message}`);
    e.rpc = body.error;
    throw e;
  }
  return body.result;
}

// A port bound at 0 comes from the kernel's ephemeral range, where every outgoing connection
// on the machine also takes its source port: under load one was often taken by the time the
// node bound it. Free ports come from 30000-32767 instead (below that range; the C++ tests
// reserve theirs below 30000), each handed out once per process, and each checked free.
const FREE_PORT_FIRST = 30000;
const FREE_PORT_LAST = 32767;
const handedOut = new Set();

function listenable(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.unref();
    server.once('error', () => resolve(false));
    server.listen(port, HOST, () => server.close(() => resolve(true)));
  });
}

async function freePort() {
  const span = FREE_PORT_LAST - FREE_PORT_FIRST + 1;
  const start = Math.floor(Math.random() * span);
  for (let i = 0; i < span; i++) {
    const port = FREE_PORT_FIRST + ((start + i) % span);
    if (handedOut.has(port)) continue;
    if (await listenable(port)) {
      handedOut.add(port);
      return port;
    }
  }
  throw new Error(`no free loopback port in ${FREE_PORT_FIRST}-${FREE_PORT_LAST}`);
}

// Fails naming the port when something listens there already.
function portFree(port, what) {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', (err) => reject(new Error(`port ${port} (${what}) is busy: ${err.code || err.message}`)));
    server.listen({ port, host: HOST, exclusive: true }, () => server.close(() => resolve()));
  });
}

// A child process whose exit is recorded; its output is appended to a file.
class Proc {
  constructor(name, cmd, args, { env, cwd, logFile }) {
    this.name = name;
    const fd = fs.openSync(logFile, 'a', 0o600);
    this.child = spawn(cmd, args, { env, cwd, stdio: ['ignore', fd, fd], detached: true });
    fs.closeSync(fd);
    this.pid = this.child.pid;
    this.exit = null; // { code, signal }
    // The children run in process groups of their own (a terminal's Ctrl-C reaches only this
    // process, which stops them in order); should this process end first, they go with it.
    const orphaned = () => this.signal('SIGKILL');
    process.on('exit', orphaned);
    this.exited = new Promise((resolve) => {
      this.child.once('exit', (code, signal) => {
        process.removeListener('exit', orphaned);
        this.exit = { code, signal };
        resolve(this.exit);
      });
      this.child.once('error', (err) => {
        this.exit = { code: null, signal: null, error: err.message };
        resolve(this.exit);
      });
    });
  }

  running() {
    return this.exit === null;
  }

  signal(sig) {
    if (this.exit === null) {
      try {
        process.kill(this.pid, sig);
      } catch {
        // gone meanwhile
      }
    }
  }

  // Sends sig and waits up to limitMs; a process still there then is killed and reported.
  async stop(sig = 'SIGTERM', limitMs = STOP_LIMIT_MS) {
    if (this.exit !== null) return { ...this.exit, inTime: true };
    this.signal(sig);
    const inTime = await Promise.race([this.exited.then(() => true), sleep(limitMs).then(() => false)]);
    if (!inTime) {
      this.signal('SIGKILL');
      await this.exited;
    }
    return { ...this.exit, inTime };
  }
}

// Starts anvil as the devnet runs it (a block every second, chain id 31337, four accounts) on
// 127.0.0.1:port, with its home and log (anvil.log) in dir, and waits until it answers. The Proc
// gains url (HTTP; the WebSocket endpoint is the same with ws://) and answeredAfterMs.
async function startAnvil(dir, port) {
  const home = path.join(dir, 'anvil-home');
  fs.mkdirSync(home, { recursive: true });
  const args = ['--host', HOST, '--port', String(port), '--block-time', '1', '--chain-id', String(CHAIN_ID),
    '--accounts', '4'];
  const anvil = new Proc('anvil', ANVIL, args, {
    env: { ...process.env, HOME: home },
    cwd: dir,
    logFile: path.join(dir, 'anvil.log'),
  });
  anvil.url = `http://${HOST}:${port}`;
  const spawnedAt = Date.now();
  try {
    await waitFor('anvil answers', 30000, async () => {
      if (!anvil.running()) throw fatal(`anvil exited (${JSON.stringify(anvil.exit)}); see anvil.log`);
      return (await jsonRpc(anvil.url, 'eth_chainId')) !== undefined;
    }, { intervalMs: 20 });
  } catch (e) {
    await anvil.stop('SIGTERM', 10000);
    throw e;
  }
  anvil.answeredAfterMs = Date.now() - spawnedAt;
  return anvil;
}

function yamlText(value) {
  return JSON.stringify(String(value));
}

// One node's configuration. Operator and wallet are empty until the account and the
// deployment give them.
function configText(node, shared) {
  const v = node.validator;
  return [
    `# Written by tools/devnet/devnet.js for ${node.name}.`,
    `datadir: ${yamlText(node.folder)}`,
    'logging:',
    '  level: "INFO"',
    '  file:',
    '    enabled: true',
    '    level: "DEBUG"',
    `    folder: ${yamlText(node.folder)}`,
    '    maxsize: 1024',
    '    maxbackups: 0',
    '    compress: false',
    'rollup:',
    `  tarnwellchainrpcurl: ${yamlText(shared.chainHttp)}`,
    `  tarnwellchainwebsocketurl: ${yamlText(shared.chainWs)}`,
    '  provider: "anvil"',
    'consensus:',
    `  consensusaddress: ${yamlText(shared.addressManager || '')}`,
    ...(shared.genesis !== undefined ? [`  genesis: ${shared.genesis}`] : []),
    // The step time-outs are short here: keep a submit buffer well inside them.
    `  chain_submit_buffer: "${CHAIN_SUBMIT_BUFFER}"`,
    'node:',
    `  mode: ${yamlText(v ? 'validator' : 'full')}`,
    `  operatorAddress: ${yamlText((v && node.operator) || '')}`,
    `  validatorWalletAddress: ${yamlText((v && node.wallet) || '')}`,
    '  rpc:',
    `    host: "${HOST}"`,
    `    port: ${node.ports.rpc}`,
    '    websocket:',
    '      enabled: true',
    `      host: "${HOST}"`,
    '  ops:',
    `    port: ${node.ports.ops}`,
    '  admin:',
    `    host: "${HOST}"`,
    `    port: ${node.ports.admin}`,
    'zelkor:',
    ...(node.zelkorRoot
      ? ['  start_manager: true', `  root_dir: ${yamlText(node.zelkorRoot)}`,
        `  manager_url: "http://${HOST}:${node.ports.zelkor}"`]
      : ['  start_manager: false', `  manager_url: ${yamlText(shared.managerUrl)}`]),
    'merkleforest:',
    '  maxdepth: 16',
    `  dbpath: ${yamlText(path.join(node.folder, 'merkle', 'forest', 'data.db'))}`,
    `  indexdbpath: ${yamlText(path.join(node.folder, 'merkle', 'forest', 'index.db'))}`,
    'merkletree:',
    '  maxdepth: 16',
    `  dbpath: ${yamlText(path.join(node.folder, 'merkle', 'tree') + '/')}`,
    'metrics:',
    '  collectors:',
    '    node:',
    '      enabled: true',
    '    zelkor:',
    '      enabled: true',
    '    webdriver:',
    '      enabled: false',
    '',
  ].join('\n');
}

function writePrivate(file, text) {
  fs.writeFileSync(file, text, { mode: 0o600 });
  fs.chmodSync(file, 0o600);
}

class Devnet {
  constructor({ dataDir, binary, freePorts, managed = false }) {
    this.dataDir = dataDir;
    this.binary = binary;
    this.freePorts = freePorts;
    this.managed = managed;
    this.nodes = new Map();
    this.anvil = null;
    this.manager = null;
    this.forwarder = null;
    this.shared = {};
    this.deployment = null;
  }

  node(name) {
    const n = this.nodes.get(name);
    if (!n) throw new Error(`no node ${name} (nodes: ${[...this.nodes.keys()].join(', ')})`);
    return n;
  }

  // ---- start-up ----

  async #ports() {
    const fixed = !this.freePorts;
    const pick = async (port, what) => {
      if (!fixed) return freePort();
      await portFree(port, what);
      return port;
    };
    const chain = await pick(8545, 'chain');
    const nodePorts = [];
    for (let i = 0; i < NODE_NAMES.length; i++) {
      const base = 9151 + 10 * i;
      const name = NODE_NAMES[i];
      nodePorts.push({
        rpc: await pick(base, `${name} json-rpc`),
        ops: await pick(base + 2, `${name} ops`),
        admin: await pick(base + 4, `${name} admin`),
        zelkor: await freePort(),
      });
    }
    return { chain, nodePorts, anvil: await freePort(), manager: await freePort() };
  }

  async #startAnvil(port) {
    this.anvil = await startAnvil(this.dataDir, port);
    this.shared.anvilUrl = this.anvil.url;
  }

  async #startManager(port) {
    this.manager = new Proc('zelkor-manager', 'python3',
      [MANAGER, 'manager', '--host', HOST, '--port', String(port), '--modules', 'running', '--permits', '32',
        '--log-level', 'info'],
      { env: process.env, cwd: this.dataDir, logFile: path.join(this.dataDir, 'zelkor-manager.log') });
    this.shared.managerUrl = `http://${HOST}:${port}`;
    await waitFor('the Zelkor manager answers', 30000, async () => {
      if (!this.manager.running()) throw fatal(`the Zelkor manager exited (${JSON.stringify(this.manager.exit)})`);
      const res = await fetch(`${this.shared.managerUrl}/status`, { signal: AbortSignal.timeout(5000) });
      return res.status === 200;
    }, { intervalMs: 50 });
  }

  // `account new --setup`: the node makes the operator key in its key store and writes the
  // address into its config.yaml; the address is read from what it prints.
  async #newOperator(node) {
    const out = await new Promise((resolve, reject) => {
      execFile(this.binary, ['account', 'new', '--setup', '--config', node.config],
        { cwd: node.folder, env: { ...process.env, TARNWELLNODE_PASSWORD: node.password }, timeout: 120000 },
        (err, stdout, stderr) => {
          if (err) reject(new Error(`${node.name}: account new --setup failed: ${err.message}\n${stderr}${stdout}`));
          else resolve(`${stdout}${stderr}`);
        });
    });
    const m = /Operator address:\s*(0x[0-9a-fA-F]{40})/.exec(out);
    if (!m) throw new Error(`${node.name}: account new printed no operator address:\n${out}`);
    const written = fs.readFileSync(node.config, 'utf8');
    if (!written.toLowerCase().includes(m[1].toLowerCase())) {
      throw new Error(`${node.name}: account new --setup did not write the operator address into ${node.config}`);
    }
    return m[1];
  }

  async #deploy(operators) {
    const ethers = ethersLib();
    const { deployStandins } = require(path.join(ROOT, 'test', 'standins', 'contracts', 'tools', 'deploy.js'));
    const { marginProvider } = require(path.join(ROOT, 'test', 'standins', 'contracts', 'tools', 'chain.js'));
    const provider = new (marginProvider(ethers))(this.shared.anvilUrl, undefined, { staticNetwork: true, pollingInterval: 200 });
    try {
      for (const op of operators) {
        await provider.send('anvil_setBalance', [op, ethers.toQuantity(ethers.parseEther('1000'))]);
      }
      const [deployerAddress] = await provider.send('eth_accounts', []);
      const deployer = new ethers.NonceManager(await provider.getSigner(deployerAddress));
      // Mined at once while deploying (a block per transaction), then a block a second again.
      await provider.send('evm_setAutomine', [true]);
      let d;
      try {
        d = await deployStandins({ deployer, operators, timeouts: STEP_TIMEOUT_S });
      } finally {
        await provider.send('evm_setIntervalMining', [1]);
      }
      return {
        deployer: deployerAddress,
        addressManager: d.addresses.AddressManager,
        contracts: d.addresses,
        deployBlock: d.deployBlock,
        validators: d.validators.map((v) => ({ wallet: v.wallet, operator: v.operator })),
      };
    } finally {
      provider.destroy();
    }
  }

  #spawnNode(node) {
    const logPath = path.join(node.folder, 'node.log');
    node.logOffset = fs.existsSync(logPath) ? fs.statSync(logPath).size : 0;
    node.runLog = '';
    node.proc = new Proc(node.name, this.binary, ['run', '--config', node.config], {
      env: { ...process.env, TARNWELLNODE_PASSWORD: node.password },
      cwd: node.folder,
      logFile: path.join(node.folder, 'console.log'),
    });
    node.runs.push({ pid: node.proc.pid, spawnedAt: Date.now() });
  }

  // The lines the node's current run has written to node.log so far.
  runLog(name) {
    const node = this.node(name);
    const logPath = path.join(node.folder, 'node.log');
    if (!fs.existsSync(logPath)) return node.runLog;
    const size = fs.statSync(logPath).size;
    const from = node.logOffset + Buffer.byteLength(node.runLog);
    if (size > from) {
      const fd = fs.openSync(logPath, 'r');
      try {
        const buf = Buffer.alloc(size - from);
        fs.readSync(fd, buf, 0, buf.length, from);
        // Keep whole lines only, so that a line is never matched half-written.
        const text = buf.toString('utf8');
        const end = text.lastIndexOf('\n');
        if (end >= 0) node.runLog += text.slice(0, end + 1);
      } finally {
        fs.closeSync(fd);
      }
    }
    return node.runLog;
  }

  async syncing(name) {
    return jsonRpc(this.node(name).urls.rpc, 'tarn_syncing');
  }

  // Waits for a node's run: "Started all dependencies", blocksBehind 0, on validators
  // "Starting to validate from block", and its /health answering 200 (the engine's sync state
  // moves to synced a while after the node reached the head).
  async awaitNode(name, { timeoutMs = 180000 } = {}) {
    const node = this.node(name);
    const alive = () => {
      if (!node.proc.running()) {
        throw fatal(`${name} exited (${JSON.stringify(node.proc.exit)}); see ${path.join(node.folder, 'node.log')}`);
      }
    };
    const started = Date.now();
    const run = node.runs[node.runs.length - 1];
    await waitFor(`${name}: "Started all dependencies"`, timeoutMs, () => {
      alive();
      return this.runLog(name).includes('Started all dependencies');
    }, { intervalMs: 50 });
    run.dependenciesAt = Date.now();
    const left = () => Math.max(1000, timeoutMs - (Date.now() - started));
    await waitFor(`${name}: tarn_syncing blocksBehind 0`, left(), async () => {
      alive();
      const s = await this.syncing(name);
      return s && Number(s.blocksBehind) === 0;
    }, { intervalMs: 50 });
    run.syncedAt = Date.now();
    if (node.validator) {
      await waitFor(`${name}: "Starting to validate from block"`, left(), () => {
        alive();
        return this.runLog(name).includes('Starting to validate from block');
      });
    }
    await waitFor(`${name}: /health 200`, left(), async () => {
      alive();
      const res = await fetch(node.urls.health, { signal: AbortSignal.timeout(5000) });
      const body = (await res.text()).trim();
      if (res.status !== 200) throw new Error(`answered ${res.status} ${body}`);
      return true;
    }, { intervalMs: 100 });
    run.healthyAt = Date.now();
  }

  async up() {
    fs.mkdirSync(this.dataDir, { recursive: true });
    const ports = await this.#ports();
    const { Forwarder } = require('./forwarder.js');
    this.forwarder = new Forwarder({ port: ports.chain, targetPort: ports.anvil });
    this.shared.chainHttp = `http://${HOST}:${ports.chain}`;
    this.shared.chainWs = `ws://${HOST}:${ports.chain}`;

    await this.#startAnvil(ports.anvil);
    await this.forwarder.listen();
    if (!this.managed) await this.#startManager(ports.manager);

    for (let i = 0; i < NODE_NAMES.length; i++) {
      const name = NODE_NAMES[i];
      const folder = path.join(this.dataDir, name);
      fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
      const p = ports.nodePorts[i];
      const node = {
        name,
        validator: name !== 'full',
        folder,
        config: path.join(folder, 'config.yaml'),
        passwordFile: path.join(folder, 'password'),
        password: crypto.randomBytes(24).toString('hex'),
        ports: p,
        urls: {
          rpc: `http://${HOST}:${p.rpc}/`,
          ws: `ws://${HOST}:${p.rpc}/`,
          ops: `http://${HOST}:${p.ops}/`,
          health: `http://${HOST}:${p.ops}/health`,
          metrics: `http://${HOST}:${p.ops}/metrics`,
          admin: `http://${HOST}:${p.admin}/`,
        },
        runs: [],
        proc: null,
        zelkorRoot: this.managed ? path.join(folder, 'zelkor') : null,
      };
      if (node.zelkorRoot) {
        await new Promise((resolve, reject) => {
          execFile('python3', [MAKE_ROOT, node.zelkorRoot], { timeout: 60000 }, (err, stdout, stderr) => {
            if (err) reject(new Error(`${name}: make_root.py failed: ${err.message}\n${stderr}`));
            else resolve();
          });
        });
      }
      writePrivate(node.passwordFile, node.password);
      fs.writeFileSync(node.config, configText(node, this.shared));
      this.nodes.set(name, node);
    }

    const validators = [...this.nodes.values()].filter((n) => n.validator);
    for (const node of validators) node.operator = await this.#newOperator(node);
    this.deployment = await this.#deploy(validators.map((n) => n.operator));
    this.shared.addressManager = this.deployment.addressManager;
    this.shared.genesis = this.deployment.deployBlock;
    validators.forEach((node, i) => {
      node.wallet = this.deployment.validators[i].wallet;
    });
    for (const node of this.nodes.values()) fs.writeFileSync(node.config, configText(node, this.shared));

    for (const node of this.nodes.values()) this.#spawnNode(node);
    await Promise.all([...this.nodes.keys()].map((name) => this.awaitNode(name)));
    this.writeState();
    return this;
  }

  // devnet.json (0600): URLs, pids, addresses and paths; never a password.
  state() {
    const nodes = {};
    for (const n of this.nodes.values()) {
      nodes[n.name] = {
        mode: n.validator ? 'validator' : 'full',
        pid: n.proc ? n.proc.pid : null,
        folder: n.folder,
        config: n.config,
        log: path.join(n.folder, 'node.log'),
        passwordFile: n.passwordFile,
        ...n.urls,
        operator: n.operator || null,
        wallet: n.wallet || null,
      };
    }
    return {
      dataDir: this.dataDir,
      chain: {
        http: this.shared.chainHttp,
        ws: this.shared.chainWs,
        chainId: CHAIN_ID,
        anvil: this.shared.anvilUrl,
        anvilPid: this.anvil && this.anvil.pid,
        anvilLog: path.join(this.dataDir, 'anvil.log'),
      },
      zelkorManager: { url: this.shared.managerUrl, pid: this.manager && this.manager.pid },
      devnetPid: process.pid,
      consensus: {
        addressManager: this.deployment && this.deployment.addressManager,
        genesis: this.deployment && this.deployment.deployBlock,
        deployer: this.deployment && this.deployment.deployer,
        contracts: this.deployment && this.deployment.contracts,
      },
      nodes,
    };
  }

  writeState() {
    writePrivate(path.join(this.dataDir, 'devnet.json'), JSON.stringify(this.state(), null, 2) + '\n');
  }

  lines() {
    const out = [`devnet up: data in ${this.dataDir}; Ctrl-C stops it`,
      `${'chain'.padEnd(13)}${this.shared.chainHttp} ${this.shared.chainWs}`];
    for (const n of this.nodes.values()) {
      out.push(`${n.name.padEnd(13)}json-rpc ${n.urls.rpc} ops ${n.urls.health} metrics ${n.urls.metrics}`);
    }
    return out;
  }

  // ---- steering ----

  // Signals one node and waits for its exit (SIGTERM: within 15 s; later it is killed).
  async stopNode(name, signal = 'SIGTERM') {
    const node = this.node(name);
    if (!node.proc) return null;
    const result = await node.proc.stop(signal, STOP_LIMIT_MS);
    node.runs[node.runs.length - 1].exit = result;
    return result;
  }

  // Starts a stopped node again on its folder and waits for it as `up` does.
  async startNode(name, options = {}) {
    const node = this.node(name);
    if (node.proc && node.proc.running()) throw new Error(`${name} is running`);
    this.#spawnNode(node);
    this.writeState();
    await this.awaitNode(name, options);
  }

  // The chain endpoint refuses and drops every connection for ms while anvil goes on mining.
  async chainOutage(ms) {
    await this.forwarder.cut();
    await sleep(ms);
    await this.forwarder.restore();
  }

  cutChain() {
    return this.forwarder.cut();
  }

  restoreChain() {
    return this.forwarder.restore();
  }

  // SIGTERM to every node at once (each must exit 0 within 15 s), then the manager, the
  // forwarder and anvil. Resolves with the names of the nodes that did not exit 0 in time.
  async down() {
    const failed = [];
    await Promise.all([...this.nodes.values()].map(async (n) => {
      if (!n.proc || !n.proc.running()) return;
      const r = await this.stopNode(n.name, 'SIGTERM');
      if (!r.inTime || r.code !== 0) {
        failed.push(`${n.name} (${r.inTime ? `exit ${r.code}${r.signal ? `, ${r.signal}` : ''}` : 'not within 15 s; killed'})`);
      }
    }));
    if (this.manager) await this.manager.stop('SIGTERM', 5000);
    if (this.forwarder) await this.forwarder.close();
    if (this.anvil) await this.anvil.stop('SIGTERM', 10000);
    return failed;
  }

  // Every process this devnet started that is still running (for checks after down).
  running() {
    const procs = [this.anvil, this.manager, ...[...this.nodes.values()].map((n) => n.proc)];
    return procs.filter((p) => p && p.running()).map((p) => `${p.name} (pid ${p.pid})`);
  }
}

// Starts a devnet. options: dataDir (default a new temporary folder), freePorts, managed, binary.
// On a failure everything started so far is stopped again (the data folder stays).
async function up({ dataDir, freePorts = false, managed = false,
  binary = process.env.TARNWELL_NODE_BINARY || DEFAULT_BINARY } = {}) {
  const missing = peersMissing(binary);
  if (missing) throw new Error(`devnet needs ${missing}`);
  const dir = path.resolve(dataDir || fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-devnet.')));
  const devnet = new Devnet({ dataDir: dir, binary, freePorts, managed });
  try {
    await devnet.up();
  } catch (e) {
    await devnet.down().catch(() => {});
    e.message = `${e.message} (data in ${dir})`;
    throw e;
  }
  return devnet;
}

function parseArgs(argv) {
  const args = { freePorts: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--data') args.dataDir = next();
    else if (a === '--free-ports') args.freePorts = true;
    else if (a === '--managed') args.managed = true;
    else if (a === '--binary') args.binary = next();
    else throw new Error(`unknown argument ${a}`);
  }
  return args;
}

async function main(argv) {
  const [command, ...rest] = argv;
  const commands = require('./commands.js');
  if (Object.hasOwn(commands.COMMANDS, command)) return commands.run(command, rest);
  if (command !== 'up') {
    process.stderr.write(`${commands.USAGE}\n`);
    return 2;
  }
  const args = parseArgs(rest);
  let devnet = null;
  let signalled = false;
  let stopping = null;
  const stop = () => {
    stopping ??= devnet.down().then((failed) => {
      if (failed.length) {
        process.stderr.write(`devnet: nodes that did not exit 0: ${failed.join(', ')}\n`);
        return 1;
      }
      process.stdout.write('devnet stopped\n');
      return 0;
    });
    return stopping;
  };
  let release;
  const stopped = new Promise((resolve) => (release = resolve));
  const onSignal = () => {
    signalled = true;
    if (devnet) stop().then(release);
  };
  process.on('SIGINT', onSignal);
  process.on('SIGTERM', onSignal);
  try {
    devnet = await up(args);
  } catch (e) {
    process.stderr.write(`devnet failed: ${e.message}\n`);
    return 1;
  }
  // A signal while starting: stop at once, without the lines.
  if (signalled) return stop();
  commands.recordUp(devnet.dataDir);
  process.stdout.write(devnet.lines().join('\n') + '\n');
  return stopped;
}

module.exports = {
  up, Devnet, startAnvil, Proc, freePort, waitFor, fatal, jsonRpc, ethersLib, peersMissing, onPath, NODE_NAMES, DEFAULT_BINARY,
  PEERS, ROOT,
};

if (require.main === module) {
  main(process.argv.slice(2)).then(
    (code) => process.exit(code),
    (e) => {
      process.stderr.write(`devnet failed: ${e.stack || e}\n`);
      process.exit(1);
    },
  );
}
