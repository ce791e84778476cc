#!/usr/bin/env node
'use strict';
// Recorded blocks for the bloom-checked log filter, from a fresh anvil with the stand-ins
// deployed: the headers (with their logs bloom, as anvil built it) and every log of a stretch
// of blocks holding
//   - consensus-main events of a transaction driven to Accepted;
//   - a compound false positive: an unrelated consensus-main log and another stand-in's log
//     led by TransactionAccepted's id, in one block;
//   - an address false positive: one log of another stand-in, led by TransactionAccepted's id,
//     whose other topics are picked here so that their bloom bits are consensus main's address
//     bits (no consensus-main log in the block);
//   - empty blocks.
// ethers is the reference beside anvil: the event ids are its topic hashes, and the bloom bits
// of every address and topic are computed here from its keccak, independently of the node.
//
//   node tools/vectors/blooms.js [--out test/vectors/blooms.json]
const fs = require('node:fs');
const path = require('node:path');

const repo = path.resolve(__dirname, '..', '..');
const standins = path.join(repo, 'test', 'standins', 'contracts');
const { ethers } = require(path.join(repo, 'test', 'peers', 'node_modules', 'ethers'));
const { deployStandins } = require(path.join(standins, 'tools', 'deploy.js'));
const { driveTransaction } = require(path.join(standins, 'tools', 'drive.js'));
const { mined, marginProvider } = require(path.join(standins, 'tools', 'chain.js'));
const { startAnvil } = require(path.join(standins, 'test', 'anvil.js'));

const OUT = path.join(repo, 'test', 'vectors', 'blooms.json');

// The three bit positions (0..2047, counted from the bloom's last byte) of one item.
function bloomBits(itemHex) {
  const h = ethers.getBytes(ethers.keccak256(itemHex));
  return [0, 2, 4].map((i) => ((h[i] << 8) | h[i + 1]) & 2047);
}

function bloomHas(bloomHex, itemHex) {
  const bloom = ethers.getBytes(bloomHex);
  return bloomBits(itemHex).every((bit) => (bloom[256 - 1 - (bit >> 3)] & (1 << (bit & 7))) !== 0);
}

// Topics whose bloom bits together cover the target's (one topic per bit).
function topicsCovering(targetHex) {
  const out = [];
  for (const bit of bloomBits(targetHex)) {
    for (let n = 0; ; n++) {
      const topic = ethers.id(`bloom cover ${bit} ${n}`);
      if (bloomBits(topic).includes(bit)) {
        out.push(topic);
        break;
      }
    }
  }
  return out;
}

async function record() {
  const chain = await startAnvil();
  const provider = new (marginProvider(ethers))(chain.url, undefined, { staticNetwork: true, pollingInterval: 50 });
  try {
    const accounts = await provider.send('eth_accounts', []);
    const deployer = await provider.getSigner(accounts[0]);
    const d = await deployStandins({ deployer: new ethers.NonceManager(deployer), operators: accounts.slice(1, 2) });
    const { ConsensusMain: main, ConsensusData: data, Queues: queues } = d.contracts;
    const as = (c) => c.connect(deployer);
    const head = async () => Number(await provider.send('eth_blockNumber', []));
    const ids = Object.fromEntries(
      ['TransactionAccepted', 'TransactionFinalized', 'VoteRevealed', 'TransactionActivated'].map((n) => [n, main.interface.getEvent(n).topicHash]));
    const firstBlock = (await head()) + 1;

    // Consensus-main events of one transaction, activation to acceptance.
    const driven = await driveTransaction({
      provider, addressManager: d.addresses.AddressManager, wallets: d.validators.map((v) => v.wallet), status: 'Accepted',
    });
    const mainEventBlocks = [...new Set(driven.steps.map((s) => s.block))];

    // The compound false positive: both logs in one block.
    await provider.send('evm_setAutomine', [false]);
    const unrelated = await as(main).standinEmit([ethers.id('Unrelated(uint256)')], ethers.zeroPadValue('0x01', 32));
    const foreign = await as(data).standinEmit([ids.TransactionAccepted, ethers.id('foreign accepted')], '0x');
    await provider.send('evm_mine', []);
    await provider.send('evm_setAutomine', [true]);
    const [r1, r2] = [await mined(Promise.resolve(unrelated)), await mined(Promise.resolve(foreign))];
    if (r1.blockNumber !== r2.blockNumber) throw new Error('the compound false positive spans two blocks');
    const compoundFalsePositive = r1.blockNumber;

    // The address false positive.
    const cover = topicsCovering(d.addresses.ConsensusMain);
    const addressFp = await mined(as(queues).standinEmit([ids.TransactionAccepted, ...cover], '0x'));
    const addressFalsePositive = addressFp.blockNumber;

    await provider.send('anvil_mine', ['0x3']);
    const lastBlock = await head();
    const emptyBlocks = [lastBlock - 2, lastBlock - 1, lastBlock];

    const headers = [];
    for (let n = firstBlock; n <= lastBlock; n++) {
      const b = await provider.send('eth_getBlockByNumber', [ethers.toQuantity(n), false]);
      headers.push({ number: n, hash: b.hash, parentHash: b.parentHash, timestamp: Number(b.timestamp), logsBloom: b.logsBloom });
    }
    const raw = await provider.send('eth_getLogs', [{ fromBlock: ethers.toQuantity(firstBlock), toBlock: ethers.toQuantity(lastBlock) }]);
    // The logs as the chain answered them (hex quantities), plus the block as a number.
    const logs = raw.map((l) => ({ ...l, address: ethers.getAddress(l.address) }));
    for (const l of logs) l.block = Number(l.blockNumber);

    // The reference's verdicts, checked here against anvil's blooms.
    const bloomOf = new Map(headers.map((h) => [h.number, h.logsBloom]));
    for (const l of logs) {
      for (const item of [l.address, ...l.topics]) {
        if (!bloomHas(bloomOf.get(l.block), item)) throw new Error(`block ${l.block}: ${item} not in its bloom`);
      }
    }
    for (const block of [compoundFalsePositive, addressFalsePositive]) {
      if (!bloomHas(bloomOf.get(block), d.addresses.ConsensusMain) || !bloomHas(bloomOf.get(block), ids.TransactionAccepted)) {
        throw new Error(`block ${block} is no false positive of consensus main's TransactionAccepted`);
      }
    }
    if (logs.some((l) => l.block === addressFalsePositive && l.address === d.addresses.ConsensusMain)) {
      throw new Error('the address false positive block holds a consensus-main log');
    }
    return {
      chainId: Number((await provider.getNetwork()).chainId),
      addresses: d.addresses,
      ids,
      txId: driven.txId,
      firstBlock, lastBlock,
      mainEventBlocks, compoundFalsePositive, addressFalsePositive, emptyBlocks,
      headers, logs,
    };
  } finally {
    provider.destroy();
    await chain.stop();
  }
}

async function main() {
  const args = process.argv.slice(2);
  const out = args[0] === '--out' ? path.resolve(args[1]) : OUT;
  const result = await record();
  fs.writeFileSync(out, JSON.stringify(result, null, 1) + '\n');
  process.stderr.write(`wrote ${result.logs.length} logs of ${result.headers.length} blocks to ${out}\n`);
}

module.exports = { record, bloomHas };

if (require.main === module) {
  main().catch((e) => {
    process.stderr.write(`blooms failed: ${e.stack || e}\n`);
    process.exit(1);
  });
}
