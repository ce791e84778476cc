#!/usr/bin/env node
// Reference ABI vectors from an independent implementation (ethers v6): for every contract ABI
// of the node, the selector of every function and error and the identifier of every event,
// and full encodings of sample calls, logs, errors and the heavy records.
//
//   node tools/vectors/abi.js > test/vectors/abi.json
//
// Values are written by type: integers as decimal text, addresses, bytes and bytesN as "0x"
// hex, booleans and strings as themselves, arrays and tuples as lists.

const path = require('path');
const fs = require('fs');

const repo = path.resolve(__dirname, '..', '..');
// The test peers' ethers; NODE_PATH may point at another install of the same packages.
function loadEthers() {
  try {
    return require(path.join(repo, 'test', 'peers', 'node_modules', 'ethers'));
  } catch (e) {
    return require('ethers');
  }
}
const { ethers } = loadEthers();

const bindings = path.join(repo, 'internal', 'node', 'infrastructure', 'consensus', 'bindings');
const contracts = JSON.parse(fs.readFileSync(path.join(repo, 'tools', 'abigen', 'contracts.json'))).contracts;

// A small deterministic generator, so the file only changes when the ABIs do.
let state = 0x2545f491;
function next() {
  state ^= state << 13; state >>>= 0;
  state ^= state >>> 17;
  state ^= state << 5; state >>>= 0;
  return state;
}
function randBytes(n) {
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i++) b[i] = next() & 0xff;
  return b;
}

function sample(p, opts = {}) {
  const base = p.baseType;
  if (base === 'array') {
    const n = p.arrayLength >= 0 ? p.arrayLength : (opts.len !== undefined ? opts.len : next() % 3);
    const out = [];
    for (let i = 0; i < n; i++) out.push(sample(p.arrayChildren));
    return out;
  }
  if (base === 'tuple') return p.components.map((c) => sample(c));
  if (base === 'address') return ethers.getAddress(ethers.hexlify(randBytes(20)));
  if (base === 'bool') return (next() & 1) === 1;
  if (base === 'string') return ['', 'tarnwell', 'ü-ñ 😀', 'x'.repeat(40)][next() % 4];
  if (base === 'bytes') return ethers.hexlify(randBytes([0, 1, 31, 32, 33, 70][next() % 6]));
  let m = /^bytes(\d+)$/.exec(base);
  if (m) return ethers.hexlify(randBytes(Number(m[1])));
  m = /^(u?)int(\d*)$/.exec(base);
  if (m) {
    const bits = BigInt(m[2] || 256);
    const kind = next() % 4;
    let v = kind === 0 ? 0n : kind === 1 ? (1n << bits) - 1n : BigInt(ethers.hexlify(randBytes(Number(bits) / 8)));
    if (m[1] === '') {
      // signed: fold into range and make some negative
      v = v % (1n << (bits - 1n));
      if (next() & 1) v = -v - 1n;
    }
    return v;
  }
  throw new Error('no sample for ' + p.type);
}

// JSON form of a value by its type.
function plain(p, v) {
  const base = p.baseType;
  if (base === 'array') return v.map((x) => plain(p.arrayChildren, x));
  if (base === 'tuple') return p.components.map((c, i) => plain(c, v[i]));
  if (typeof v === 'bigint') return v.toString();
  return v;
}

// Later entries of a taken name get the suffix 0, then 1, and so on.
function resolve(frags) {
  const used = new Set();
  return frags.map((f) => {
    let name = f.name;
    for (let i = 0; used.has(name); i++) name = f.name + i;
    used.add(name);
    return name;
  });
}

const out = { generator: 'ethers ' + ethers.version, contracts: {} };

for (const c of contracts) {
  const file = path.join(bindings, c.name.toLowerCase(), c.name + '.abi.json');
  const abi = JSON.parse(fs.readFileSync(file));
  const iface = new ethers.Interface(abi);
  const fns = abi.filter((e) => e.type === 'function').map((e) => ethers.FunctionFragment.from(e));
  const evs = abi.filter((e) => e.type === 'event').map((e) => ethers.EventFragment.from(e));
  const errs = abi.filter((e) => e.type === 'error').map((e) => ethers.ErrorFragment.from(e));
  const fnNames = resolve(fns), evNames = resolve(evs), errNames = resolve(errs);
  const entry = { functions: [], events: [], errors: [], calls: [], logs: [], reverts: [] };
  fns.forEach((f, i) => {
    entry.functions.push({ name: fnNames[i], signature: f.format('sighash'), selector: f.selector });
    const args = f.inputs.map((p) => sample(p));
    entry.calls.push({ name: fnNames[i], args: f.inputs.map((p, k) => plain(p, args[k])), data: iface.encodeFunctionData(f, args) });
  });
  evs.forEach((e, i) => {
    entry.events.push({ name: evNames[i], signature: e.format('sighash'), topic: e.topicHash });
    const values = e.inputs.map((p) => sample(p));
    const log = iface.encodeEventLog(e, values);
    entry.logs.push({ name: evNames[i], values: e.inputs.map((p, k) => plain(p, values[k])), topics: log.topics, data: log.data });
  });
  errs.forEach((e, i) => {
    entry.errors.push({ name: errNames[i], signature: e.format('sighash'), selector: e.selector });
    const values = e.inputs.map((p) => sample(p));
    entry.reverts.push({ name: errNames[i], args: e.inputs.map((p, k) => plain(p, values[k])), data: iface.encodeErrorResult(e, values) });
  });
  out.contracts[c.name] = entry;
}

// The heavy records, in full, as the chain returns or takes them.
function heavy(contract, fnName, kind, shape) {
  const abi = JSON.parse(fs.readFileSync(path.join(bindings, contract.toLowerCase(), contract + '.abi.json')));
  const iface = new ethers.Interface(abi);
  const f = iface.getFunction(fnName);
  const params = kind === 'outputs' ? f.outputs : f.inputs;
  const values = params.map((p) => shape(p));
  const data = kind === 'outputs' ? iface.encodeFunctionResult(f, values) : iface.encodeFunctionData(f, values);
  return { contract, function: fnName, kind, values: params.map((p, k) => plain(p, values[k])), data };
}
function withLists(p, lengths) {
  // Lists of tuples get the given lengths (by component name), the rest two elements.
  if (p.baseType === 'array') {
    const n = p.arrayLength >= 0 ? p.arrayLength : (lengths[p.name] !== undefined ? lengths[p.name] : 2);
    const o = [];
    for (let i = 0; i < n; i++) o.push(withLists(p.arrayChildren, lengths));
    return o;
  }
  if (p.baseType === 'tuple') return p.components.map((c) => withLists(c, lengths));
  return sample(p);
}
out.records = [
  heavy('ConsensusData', 'getTransactionData', 'outputs', (p) => withLists(p, { messages: 3 })),
  heavy('ConsensusData', 'getTransactionAllData', 'outputs', (p) => withLists(p, { roundsData: 2, readStateBlockRanges: 2 })),
  heavy('TransactionManager', 'getTransaction', 'outputs', (p) => withLists(p, { readStateBlockRanges: 3 })),
  heavy('ValidatorWallet', 'leaderRevealVote', 'inputs', (p) => withLists(p, { messages: 3 })),
  heavy('ConsensusMain', 'leaderRevealVote', 'inputs', (p) => withLists(p, { messages: 0 })),
  heavy('ITarnwellStaking', 'validatorView', 'outputs', (p) => withLists(p, {})),
];

process.stdout.write(JSON.stringify(out, null, 1) + '\n');
