'use strict';
// What a client does on a running devnet: a transaction for the network is an addTransaction
// call on the stand-in ConsensusMain (sent through a node's relay) whose data is RLP of
// [code, calldata, extra] for a deploy and [calldata, extra] for a call, the calldata made by
// the Zelkor stand-in's encoder; its id comes from the CreatedTransaction log, and
// tarn_getTransactionStatus follows it to Finalized (7). A read is a tarn_call of type "read".
//
// The subcommands deploy, call, read and wait of devnet.js are built on these functions, and
// the end-to-end test (test/e2e/devnet.test.js) uses them too.
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { ROOT, ethersLib, jsonRpc, waitFor, fatal } = require('./devnet.js');

const ZELKOR_MODULES = path.join(ROOT, 'test', 'standins', 'zelkor', 'bin', 'zelkor-modules');
const CONSENSUS_MAIN_ARTIFACT = path.join(ROOT, 'test', 'standins', 'contracts', 'artifacts', 'ConsensusMain.json');

// The node's transaction statuses, by number.
const STATUS_NAMES = [
  'Uninitialized', 'Pending', 'Proposing', 'Committing', 'Revealing', 'Accepted', 'Undetermined', 'Finalized',
  'Canceled', 'AppealRevealing', 'AppealCommitting', 'ReadyToFinalize', 'ValidatorsTimeout', 'LeaderTimeout',
  'LeaderRevealing',
];
const FINALIZED = STATUS_NAMES.indexOf('Finalized');
// Statuses a transaction never leaves.
const FINAL_STATUSES = new Set([FINALIZED, STATUS_NAMES.indexOf('Canceled')]);

// A status given by name (any case) or number, as its number.
function statusCode(given) {
  const text = String(given);
  if (/^\d+$/.test(text) && Number(text) < STATUS_NAMES.length) return Number(text);
  const i = STATUS_NAMES.findIndex((n) => n.toLowerCase() === text.toLowerCase());
  if (i < 0) throw new Error(`unknown status ${text} (statuses: ${STATUS_NAMES.join(', ')})`);
  return i;
}

// "Finalized (7)".
function statusText(code) {
  return `${STATUS_NAMES[code] ?? 'unknown'} (${code})`;
}

function zelkorModules(args) {
  return new Promise((resolve, reject) => {
    execFile('python3', [ZELKOR_MODULES, ...args], (err, stdout, stderr) =>
      err ? reject(new Error(`zelkor-modules ${args[0]} ${args.slice(1).join(' ')}: ${stderr.trim() || err.message}`))
        : resolve(stdout.trim()));
  });
}

// The calldata encoding of a JSON value, as 0x hex.
async function encode(value) {
  return `0x${await zelkorModules(['encode', JSON.stringify(value)])}`;
}

// The value of a calldata encoding, as the JSON text the stand-in's decoder prints.
function decode(hex) {
  return zelkorModules(['decode', hex || '0x']);
}

// A transaction's data as the engine decodes it (and tarn_call takes it).
async function deployData(code, args) {
  const ethers = ethersLib();
  return ethers.encodeRlp([ethers.hexlify(code), await encode(args), '0x']);
}

async function callData(method, args) {
  return ethersLib().encodeRlp([await encode({ method, args }), '0x']);
}

function consensusMainAbi() {
  return JSON.parse(fs.readFileSync(CONSENSUS_MAIN_ARTIFACT, 'utf8')).abi;
}

// A new sender funded on anvil (anvilUrl, past the forwarder) that sends through rpcUrl, a
// node's relay. The caller destroys wallet.provider.
async function fundedWallet(anvilUrl, rpcUrl, { ether = '100', chainId = 31337 } = {}) {
  const ethers = ethersLib();
  const wallet = ethers.Wallet.createRandom();
  const anvil = new ethers.JsonRpcProvider(anvilUrl, undefined, { staticNetwork: true });
  try {
    await anvil.send('anvil_setBalance', [wallet.address, ethers.toQuantity(ethers.parseEther(ether))]);
  } finally {
    anvil.destroy();
  }
  return wallet.connect(new ethers.JsonRpcProvider(rpcUrl, chainId, { staticNetwork: true, pollingInterval: 250 }));
}

// Sends addTransaction on consensus main from the wallet and gives the transaction id from
// its CreatedTransaction log.
async function addTransaction(wallet, consensusMain, recipient, data,
  { validators = 3, rotations = 2, label = 'addTransaction', timeoutMs = 60000 } = {}) {
  const main = new (ethersLib().Contract)(consensusMain, consensusMainAbi(), wallet);
  const tx = await main.addTransaction(wallet.address, recipient, validators, rotations, data, 0);
  const receipt = await waitFor(`${label}: receipt of ${tx.hash}`, timeoutMs,
    () => wallet.provider.getTransactionReceipt(tx.hash), { intervalMs: 250 });
  if (receipt.status !== 1) throw new Error(`${label}: ${tx.hash} reverted`);
  const created = receipt.logs
    .map((l) => { try { return main.interface.parseLog(l); } catch { return null; } })
    .find((p) => p && p.name === 'CreatedTransaction');
  if (!created) throw new Error(`${label}: ${tx.hash} emitted no CreatedTransaction`);
  return created.args[0];
}

// { status, statusCode } as the node at rpcUrl answers it.
function transactionStatus(rpcUrl, txId) {
  return jsonRpc(rpcUrl, 'tarn_getTransactionStatus', [{ txId }]);
}

// Waits until the node at rpcUrl reports the transaction at the status (a number); fails at
// once when it ends at another final status. Resolves with the node's last answer. onStatus
// gets the first answer and each one whose status differs from the one before.
async function awaitStatus(rpcUrl, txId, { status = FINALIZED, timeoutMs = 180000, label = txId, onStatus } = {}) {
  let last = null;
  try {
    return await waitFor(`${label} ${STATUS_NAMES[status]}`, timeoutMs, async () => {
      const s = await transactionStatus(rpcUrl, txId);
      if (onStatus && s && (!last || last.statusCode !== s.statusCode)) onStatus(s);
      last = s;
      if (s && s.statusCode === status) return s;
      if (s && FINAL_STATUSES.has(s.statusCode)) {
        throw fatal(`${label} ended ${statusText(s.statusCode)}, not ${statusText(status)}`);
      }
      return false;
    }, { intervalMs: 500 });
  } catch (e) {
    if (!e.fatal && last) {
      e.message = `${e.message}; last seen ${statusText(last.statusCode)}${last.statusCode === 0 ? ': no such transaction?' : ''}`;
    }
    throw e;
  }
}

// tarn_call of type read: the contract's method with the arguments, at the node's rpcUrl.
async function readCall(rpcUrl, recipient, method, args) {
  return jsonRpc(rpcUrl, 'tarn_call', [{
    from: ethersLib().ZeroAddress, to: recipient, data: await callData(method, args), type: 'read',
  }]);
}

module.exports = {
  STATUS_NAMES, FINALIZED, statusCode, statusText, encode, decode, deployData, callData, fundedWallet,
  addTransaction, transactionStatus, awaitStatus, readCall,
};
