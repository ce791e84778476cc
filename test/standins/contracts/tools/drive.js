'use strict';
// Drives one transaction through the stand-in consensus contracts to a named status, every
// step sent by the scripted validator wallets' operators, and prints what each step sent.
//
//   node tools/drive.js --rpc http://127.0.0.1:8545 --address-manager 0xAM --wallets 0xW1,0xW2,0xW3 \
//        --status Finalized [--receipt '{"code":1,"otherFieldsHash":"0x…","salt":"7"}' | --receipt @file.json] \
//        [--validators 3] [--leader 1] [--outcome accepted|undetermined] [--recipient 0x…] [--calldata 0x…] \
//        [--rotations 0]
//   node tools/drive.js --rpc … --address-manager 0xAM --wallets 0xW1,… --plan '{"transactions": […], "finalize": […]}' | --plan @plan.json
//
// With --plan, a whole history for a state sync to follow (driveSync below): several
// transactions, some accepted together in one block, some through the bulk path, some
// finalized after the appeal window; the output is { "transactions": [{ "txId", "recipient",
// "slot", "acceptanceBlock", "finalizationBlock" }], "head" }.
//
// Statuses, in step order: Pending (addTransaction), Proposing (activateTransaction),
// Committing (proposeReceipt), LeaderRevealing (every commitVote), Revealing
// (leaderRevealVote), Accepted or Undetermined (every revealVote; --outcome picks which),
// Finalized (the chain's clock moved past the appeal window, then finalizeTransaction).
//
// The receipt is the leader's: the result code, the hash of the other execution fields, the
// messages (the validator wallet's message records), the salt and the leader data
// (eqBlocksOutputs). Each validator votes with its own wallet, the receipt's code and the
// receipt's messages-and-other-fields hash (an undetermined outcome gives every validator
// but the leader another hash) and the salt. "receiptHash", when given, is proposed instead
// of the hash computed here, so a caller can check its own hashing against the contract's
// reveal check.
//
// The wallets are the candidates in order: the first is the activator, the first
// --validators (default: all) form the round and --leader (default 0) indexes the leader in
// it. The deployer (the chain's first unlocked account, or --deployer) sets that selection
// and adds the transaction; the operators must be unlocked accounts of the chain.
//
// Output (stdout, one JSON object):
//   { "txId": "0x…", "recipient": "0x…", "status": "Finalized", "leader": "0x…", "validators": ["0x…"],
//     "receiptHash": "0x…", "messagesAndOtherFieldsHash": "0x…",
//     "steps": [ { "step": "addTransaction", "hash": "0x…", "sender": "0x…", "wallet": null,
//                  "validatorIndex": null, "block": 12 }, … ] }
const fs = require('node:fs');
const { ethers } = require('../../../peers/node_modules/ethers');
const { readArtifacts } = require('./compile.js');
const { mined, marginProvider, receiptOf } = require('./chain.js');

const STATUSES = ['Pending', 'Proposing', 'Committing', 'LeaderRevealing', 'Revealing', 'Accepted', 'Undetermined', 'Finalized'];
const MESSAGE_TUPLE = 'tuple(uint8 messageType, address recipient, uint256 value, bytes data, bool onAcceptance, uint256 saltNonce)[]';

function messagesAndOtherFieldsHash(messages, otherFieldsHash) {
  return ethers.keccak256(ethers.AbiCoder.defaultAbiCoder().encode([MESSAGE_TUPLE, 'bytes32'], [messages, otherFieldsHash]));
}

function receiptHash(wallet, code, mHash, salt) {
  return ethers.solidityPackedKeccak256(['address', 'uint8', 'bytes32', 'uint256'], [wallet, code, mHash, salt]);
}

function requireSuccess(r) {
  if (r.status !== 1) throw new Error(`transaction ${r.hash} reverted`);
  return r;
}

function normalizeReceipt(r = {}) {
  const messages = (r.messages || []).map((m) => ({
    messageType: Number(m.messageType || 0),
    recipient: ethers.getAddress(m.recipient || ethers.ZeroAddress),
    value: BigInt(m.value || 0),
    data: m.data || '0x',
    onAcceptance: Boolean(m.onAcceptance),
    saltNonce: BigInt(m.saltNonce || 0),
  }));
  return {
    code: Number(r.code === undefined ? 1 : r.code),
    otherFieldsHash: r.otherFieldsHash || ethers.ZeroHash,
    messages,
    salt: BigInt(r.salt === undefined ? 1 : r.salt),
    receiptHash: r.receiptHash || null,
    eqBlocksOutputs: r.eqBlocksOutputs || '0x',
  };
}

// Drives the transaction. provider: an ethers provider of a chain with unlocked accounts.
// Returns the object that the command prints.
async function driveTransaction({
  provider, addressManager, wallets, status, receipt, validators, leader = 0, outcome = 'accepted',
  recipient, calldata = '0x', rotations = 0, deployer,
}) {
  if (!STATUSES.includes(status)) throw new Error(`unknown status ${status}; one of ${STATUSES.join(', ')}`);
  if (!['accepted', 'undetermined'].includes(outcome)) throw new Error(`unknown outcome ${outcome}`);
  if (!wallets || wallets.length === 0) throw new Error('no wallets');
  const target = STATUSES.indexOf(status);
  const until = (name) => target >= STATUSES.indexOf(name);
  const rc = normalizeReceipt(receipt);
  const artifacts = readArtifacts();
  const accounts = await provider.send('eth_accounts', []);
  const deployerAddr = ethers.getAddress(deployer || accounts[0]);
  const deployerSigner = await provider.getSigner(deployerAddr);
  const am = new ethers.Contract(addressManager, artifacts.AddressManager.abi, provider);
  const at = async (key, name) => new ethers.Contract(await am.getFunction('getAddress')(key), artifacts[name].abi, provider);
  const main = await at('ConsensusMain', 'ConsensusMain');
  const idleness = await at('Idleness', 'Idleness');
  const manager = await at('ConsensusManager', 'ConsensusManager');
  const W = wallets.map((w) => ethers.getAddress(w));
  const n = validators || W.length;
  if (n > W.length) throw new Error(`--validators ${n} but only ${W.length} wallets`);
  if (leader < 0 || leader >= n) throw new Error(`--leader ${leader} is not in the round of ${n}`);
  const walletAbi = artifacts.ValidatorWallet.abi;
  const operators = await Promise.all(W.map((w) => new ethers.Contract(w, walletAbi, provider).operator()));
  const walletFor = async (i) => new ethers.Contract(W[i], walletAbi, await provider.getSigner(operators[i]));
  const to = recipient ? ethers.getAddress(recipient) : ethers.Wallet.createRandom().address;

  const steps = [];
  const record = (step, r, wallet = null, validatorIndex = null) => {
    steps.push({ step, hash: r.hash, sender: ethers.getAddress(r.from), wallet, validatorIndex, block: r.blockNumber });
    return r;
  };

  await mined(idleness.connect(deployerSigner).standinSetSelection(false, [W[0]], 0));
  await mined(idleness.connect(deployerSigner).standinSetSelection(true, W.slice(0, n), leader));

  let r = record('addTransaction', await mined(main.connect(deployerSigner).addTransaction(deployerAddr, to, n, rotations, calldata, 0)));
  const announced = r.logs
    .filter((l) => l.address === main.target)
    .map((l) => main.interface.parseLog(l))
    .find((e) => e && e.name === 'NewTransaction');
  if (!announced) throw new Error('addTransaction announced no NewTransaction (is the recipient queue busy?)');
  const txId = announced.args.txId;

  const mHash = messagesAndOtherFieldsHash(rc.messages, rc.otherFieldsHash);
  const otherHash = ethers.keccak256(ethers.concat([mHash, '0x01']));
  const voteHashOf = (i) => {
    const agrees = i === leader || outcome === 'accepted';
    return { hash: receiptHash(W[i], rc.code, agrees ? mHash : otherHash, rc.salt), fields: agrees ? mHash : otherHash };
  };
  const leaderHash = rc.receiptHash || receiptHash(W[leader], rc.code, mHash, rc.salt);

  if (until('Proposing')) {
    const seed = await manager.recipientRandomSeed(to);
    const proof = await (await provider.getSigner(operators[0])).signMessage(ethers.getBytes(seed));
    record('activateTransaction', await mined((await walletFor(0)).activateTransaction(txId, proof)), W[0]);
  }
  if (until('Committing')) {
    const seed = await manager.recipientRandomSeed(to);
    const proof = await (await provider.getSigner(operators[leader])).signMessage(ethers.getBytes(seed));
    const processing = steps.at(-1).block;
    record('proposeReceipt', await mined((await walletFor(leader)).proposeReceipt(txId, leaderHash, processing, rc.eqBlocksOutputs, proof)), W[leader]);
  }
  if (until('LeaderRevealing')) {
    for (let i = 0; i < n; i++) {
      const hash = i === leader ? leaderHash : voteHashOf(i).hash;
      record('commitVote', await mined((await walletFor(i)).commitVote(txId, hash, i)), W[i], i);
    }
  }
  if (until('Revealing')) {
    const params = {
      txId, saltAsAValidator: rc.salt, txExecutionHash: leaderHash, messagesAndOtherFieldsHash: mHash,
      otherExecutionFieldsHash: rc.otherFieldsHash, resultValue: rc.code, messages: rc.messages,
    };
    record('leaderRevealVote', await mined((await walletFor(leader)).leaderRevealVote(params)), W[leader]);
  }
  // The reveals, as the wallets' operators send them; held back (returned as plain
  // transactions) when the caller sends them itself, several in one block.
  const reveals = [];
  for (let i = 0; i < n; i++) {
    const v = i === leader ? { hash: leaderHash, fields: mHash } : voteHashOf(i);
    const data = new ethers.Interface(walletAbi).encodeFunctionData('revealVote', [txId, v.hash, rc.code, v.fields, rc.salt, i]);
    reveals.push({ from: operators[i], to: W[i], data, validatorIndex: i });
  }
  if (until('Accepted')) {
    if ((status === 'Accepted' && outcome !== 'accepted') || (status === 'Undetermined' && outcome !== 'undetermined')) {
      throw new Error(`--status ${status} needs --outcome ${status.toLowerCase()}`);
    }
    for (const [i, rv] of reveals.entries()) {
      // With the estimate's margin, as every other send of this tool: the last reveal accepts
      // the transaction, and on a chain sealing on a timer it may cost more than estimated.
      const gas = ethers.toQuantity(((await provider.estimateGas({ from: rv.from, to: rv.to, data: rv.data })) * 3n) / 2n);
      const hash = await provider.send('eth_sendTransaction', [{ from: rv.from, to: rv.to, data: rv.data, gas }]);
      record('revealVote', await receiptOf(provider, hash).then(requireSuccess), W[i], i);
    }
  }
  if (until('Finalized')) {
    const accept = Number((await idleness.getTimeouts()).accept);
    await provider.send('evm_increaseTime', [accept]);
    await provider.send('evm_mine', []);
    record('finalizeTransaction', await mined(main.connect(deployerSigner).finalizeTransaction(txId)));
  }
  return {
    txId, recipient: to, status, leader: W[leader], validators: W.slice(0, n),
    receiptHash: leaderHash, messagesAndOtherFieldsHash: mHash, steps, reveals,
  };
}

// Drives a plan of transactions for a state sync to follow: each one accepted (through the
// step flow, or in one call of consensus main's standinAcceptTransaction when "bulk"), the
// transactions of one "block" group accepted together in one block (automine off, then one
// evm_mine), groups in plan order; then the chain's clock is moved past the appeal window and
// the transactions listed in "finalize" (plan indexes, in queue order per recipient) are
// finalized. A plan entry: { recipient, calldata (hex, as the node decodes it: RLP [code,
// calldata, extra] at a recipient's slot 0, [calldata, extra] after), code (the leader's result
// code, default 1), eqBlocksOutputs (the leader's public data, hex), block (group key, default:
// a group of its own), bulk }. Step-flow transactions run with a round of one (the first
// wallet), so the reveals of one group come from one operator and are mined in plan order; bulk
// ones are sent by the deployer, in plan order too (mixing both in one group leaves the order
// between the two senders to the chain), at most one per recipient in a group (the bulk call
// takes one acceptance per recipient a block).
// Returns { transactions: [{ txId, recipient, slot, acceptanceBlock, finalizationBlock }], head }.
async function driveSync({ provider, addressManager, wallets, plan, deployer }) {
  const entries = plan.transactions || [];
  const finalize = plan.finalize || [];
  for (const i of finalize) {
    if (!Number.isInteger(i) || i < 0 || i >= entries.length) throw new Error(`finalize index ${i} is not in the plan`);
  }
  const artifacts = readArtifacts();
  const accounts = await provider.send('eth_accounts', []);
  const deployerAddr = ethers.getAddress(deployer || accounts[0]);
  const deployerSigner = await provider.getSigner(deployerAddr);
  const am = new ethers.Contract(addressManager, artifacts.AddressManager.abi, provider);
  const main = new ethers.Contract(await am.getFunction('getAddress')('ConsensusMain'), artifacts.ConsensusMain.abi, provider);
  const bulk = new ethers.Interface(artifacts.ConsensusMainBulk.abi);
  const idleness = new ethers.Contract(await am.getFunction('getAddress')('Idleness'), artifacts.Idleness.abi, provider);
  const slots = new Map(); // recipient -> next queue slot
  const out = entries.map(() => ({}));

  // Groups in plan order; an entry without a block key is a group of its own.
  const groups = [];
  const byKey = new Map();
  entries.forEach((e, i) => {
    if (!e.recipient) throw new Error(`plan entry ${i} has no recipient`);
    if (e.block === undefined || e.block === null) groups.push([i]);
    else if (byKey.has(e.block)) byKey.get(e.block).push(i);
    else {
      const g = [i];
      byKey.set(e.block, g);
      groups.push(g);
    }
  });

  const GAS = 5_000_000;
  for (const group of groups) {
    const held = []; // { index, from, to, data }
    for (const i of group) {
      const e = entries[i];
      const recipient = ethers.getAddress(e.recipient);
      const code = Number(e.code === undefined ? 1 : e.code);
      const eq = e.eqBlocksOutputs || '0x';
      const calldata = e.calldata || '0x';
      if (!slots.has(recipient)) slots.set(recipient, Number((await main.standinRecipientQueue(recipient)).txIds.length));
      out[i].recipient = recipient;
      out[i].slot = slots.get(recipient);
      slots.set(recipient, out[i].slot + 1);
      if (e.bulk) {
        const data = bulk.encodeFunctionData('standinAcceptTransaction', [deployerAddr, recipient, calldata, code, eq]);
        held.push({ index: i, from: deployerAddr, to: main.target, data });
        continue;
      }
      const driven = await driveTransaction({
        provider, addressManager, wallets: [wallets[0]], status: 'Revealing', validators: 1, leader: 0,
        recipient, calldata, deployer: deployerAddr, receipt: { code, eqBlocksOutputs: eq },
      });
      out[i].txId = driven.txId;
      for (const rv of driven.reveals) held.push({ index: i, from: rv.from, to: rv.to, data: rv.data });
    }
    const hashes = [];
    await provider.send('evm_setAutomine', [false]);
    try {
      for (const h of held) {
        hashes.push(await provider.send('eth_sendTransaction', [{ from: h.from, to: h.to, data: h.data, gas: ethers.toQuantity(GAS) }]));
      }
      await provider.send('evm_mine', []);
    } finally {
      await provider.send('evm_setAutomine', [true]);
    }
    for (const [k, h] of held.entries()) {
      const r = requireSuccess(await receiptOf(provider, hashes[k]));
      const accepted = r.logs
        .filter((l) => l.address === main.target)
        .map((l) => main.interface.parseLog(l))
        .find((ev) => ev && ev.name === 'TransactionAccepted');
      if (!accepted) continue; // a reveal that was not the deciding one
      if (out[h.index].txId && out[h.index].txId !== accepted.args.txId) throw new Error(`plan entry ${h.index}: accepted another transaction`);
      out[h.index].txId = accepted.args.txId;
      out[h.index].acceptanceBlock = r.blockNumber;
    }
    for (const i of group) {
      if (out[i].acceptanceBlock === undefined) throw new Error(`plan entry ${i} was not accepted`);
    }
  }

  if (finalize.length) {
    const accept = Number((await idleness.getTimeouts()).accept);
    await provider.send('evm_increaseTime', [accept]);
    await provider.send('evm_mine', []);
    for (const i of finalize) {
      const r = await mined(main.connect(deployerSigner).finalizeTransaction(out[i].txId));
      out[i].finalizationBlock = r.blockNumber;
    }
  }
  for (const o of out) if (o.finalizationBlock === undefined) o.finalizationBlock = null;
  return { transactions: out, head: Number(await provider.send('eth_blockNumber', [])) };
}

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--rpc') args.rpc = next();
    else if (a === '--address-manager') args.addressManager = next();
    else if (a === '--wallets') args.wallets = next().split(',').filter(Boolean);
    else if (a === '--status') args.status = next();
    else if (a === '--receipt') {
      const v = next();
      args.receipt = JSON.parse(v.startsWith('@') ? fs.readFileSync(v.slice(1), 'utf8') : v);
    } else if (a === '--validators') args.validators = Number(next());
    else if (a === '--leader') args.leader = Number(next());
    else if (a === '--outcome') args.outcome = next();
    else if (a === '--recipient') args.recipient = next();
    else if (a === '--calldata') args.calldata = next();
    else if (a === '--rotations') args.rotations = Number(next());
    else if (a === '--deployer') args.deployer = next();
    else if (a === '--plan') {
      const v = next();
      args.plan = JSON.parse(v.startsWith('@') ? fs.readFileSync(v.slice(1), 'utf8') : v);
    }
    else throw new Error(`unknown argument ${a}`);
  }
  for (const k of ['rpc', 'addressManager', 'wallets', ...(args.plan ? [] : ['status'])]) {
    if (!args[k]) throw new Error(`--${k.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`)} is required`);
  }
  return args;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const provider = new (marginProvider(ethers))(args.rpc, undefined, { staticNetwork: true, pollingInterval: 50 });
  try {
    let out;
    if (args.plan) out = await driveSync({ provider, ...args });
    else {
      out = await driveTransaction({ provider, ...args });
      delete out.reveals;
    }
    process.stdout.write(JSON.stringify(out, (_, v) => (typeof v === 'bigint' ? v.toString() : v)) + '\n');
  } finally {
    provider.destroy();
  }
}

module.exports = { driveTransaction, driveSync, messagesAndOtherFieldsHash, receiptHash, STATUSES };

if (require.main === module) {
  main().catch((e) => {
    process.stderr.write(`drive failed: ${e.stack || e}\n`);
    process.exit(1);
  });
}
