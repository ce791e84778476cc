'use strict';
// Records, from a fresh anvil with the stand-ins deployed, the chain that the event router's
// tests replay: every header (with its logs bloom) and every log of a stretch of blocks in
// which flows of the stand-ins emit all eighteen routed event kinds, the kinds no router
// takes, a consensus-main signature emitted by the idleness contract, logs of contracts the
// router does not read, two logs of one kind in one block, the same event again in a later
// block, and empty blocks.
//
//   node tools/record-logs.js [--out test/vectors/router_logs.json]
//
// Each log carries "contract" (the deployment key of its emitter, or null) and "event" (the
// event's name as ethers decodes it with the emitter's ABI, or null).
const fs = require('node:fs');
const path = require('node:path');
const { ethers } = require('../../../peers/node_modules/ethers');
const { deployStandins } = require('./deploy.js');
const { driveTransaction } = require('./drive.js');
const { mined, marginProvider } = require('./chain.js');
const { startAnvil } = require('../test/anvil.js');

const OUT = path.resolve(__dirname, '../../../vectors/router_logs.json');

async function record() {
  const chain = await startAnvil();
  const provider = new (marginProvider(ethers))(chain.url, undefined, { staticNetwork: true, pollingInterval: 50 });
  try {
    const accounts = await provider.send('eth_accounts', []);
    const signers = await Promise.all(accounts.map((a) => provider.getSigner(a)));
    const deployer = signers[0];
    const d = await deployStandins({ deployer: new ethers.NonceManager(deployer), operators: accounts.slice(1, 4) });
    const wallets = d.validators.map((v) => v.wallet);
    const { ConsensusMain: main, Idleness: idleness, ITarnwellStaking: staking, ConsensusData: data } = d.contracts;
    const as = (c) => c.connect(deployer);
    const advance = async (seconds) => {
      await provider.send('evm_increaseTime', [seconds]);
      await provider.send('evm_mine', []);
    };
    const drive = (options) => driveTransaction({ provider, addressManager: d.addresses.AddressManager, wallets, ...options });
    const head = async () => Number(await provider.send('eth_blockNumber', []));
    const firstBlock = (await head()) + 1;

    // Settings and epochs: TimeoutsSet, SetEpochMinDuration, EpochAdvance (twice) and EpochFinalize.
    await mined(as(idleness).setTimeouts(60, 60, 60, 60, 30, 60));
    await mined(as(staking).setEpochZeroMinDuration(100));
    await mined(as(staking).setEpochMinDuration(100));
    await advance(100);
    await mined(as(staking).epochAdvance());
    await advance(100);
    await mined(as(staking).epochAdvance());

    // A transaction through every step to Finalized, and one that ends Undetermined and is appealed.
    await drive({ status: 'Finalized', leader: 1 });
    const undetermined = await drive({ status: 'Undetermined', outcome: 'undetermined' });
    await mined(as(main).submitAppeal(undetermined.txId));

    // An idle leader rotated once (TransactionLeaderChanged, LeaderIdlenessProcessed,
    // TransactionLeaderRotated), then timed out.
    const idle = await drive({ status: 'Proposing', rotations: 1 });
    await advance(60);
    await mined(main.connect(signers[1]).leaderIdleness(idle.txId));
    await advance(60);
    await mined(main.connect(signers[1]).leaderIdleness(idle.txId));

    // An idle activator replaced through processIdleness (ProcessIdlenessAccepted).
    const pending = await drive({ status: 'Pending' });
    await advance(60);
    await mined(main.connect(signers[1]).processIdleness(pending.txId));

    // Consensus main's TransactionUndetermined signature from the idleness contract, and
    // consensus signatures from contracts the router does not read.
    const undeterminedTopic = main.interface.getEvent('TransactionUndetermined').topicHash;
    const acceptedTopic = main.interface.getEvent('TransactionAccepted').topicHash;
    await mined(as(idleness).standinEmit([undeterminedTopic, ethers.id('idleness undetermined')], '0x'));
    await mined(as(data).standinEmit([acceptedTopic, ethers.id('foreign accepted')], '0x'));
    await mined(as(d.contracts.Queues).standinEmit([ethers.id('Unrelated(uint256)')], ethers.zeroPadValue('0x01', 32)));

    // The same TransactionAccepted twice in one block, then again in a later block.
    const again = [acceptedTopic, ethers.id('accepted again')];
    await provider.send('evm_setAutomine', [false]);
    const first = await as(main).standinEmit(again, '0x');
    const second = await as(main).standinEmit(again, '0x');
    await provider.send('evm_mine', []);
    await provider.send('evm_setAutomine', [true]);
    const [r1, r2] = [await mined(Promise.resolve(first)), await mined(Promise.resolve(second))];
    if (r1.blockNumber !== r2.blockNumber) throw new Error('the two emissions were not mined in one block');
    await mined(as(main).standinEmit(again, '0x'));

    // Empty blocks at the end.
    await provider.send('anvil_mine', ['0x3']);
    const lastBlock = await head();

    const byAddress = new Map(Object.entries(d.addresses).map(([k, a]) => [a.toLowerCase(), k]));
    const ifaces = {
      ConsensusMain: main.interface, Idleness: idleness.interface, ITarnwellStaking: staking.interface,
      ConsensusData: data.interface, Queues: d.contracts.Queues.interface,
    };
    const headers = [];
    for (let n = firstBlock; n <= lastBlock; n++) {
      const b = await provider.send('eth_getBlockByNumber', [ethers.toQuantity(n), false]);
      headers.push({ number: n, hash: b.hash, parentHash: b.parentHash, timestamp: Number(b.timestamp), logsBloom: b.logsBloom });
    }
    const raw = await provider.send('eth_getLogs', [{ fromBlock: ethers.toQuantity(firstBlock), toBlock: ethers.toQuantity(lastBlock) }]);
    const logs = raw.map((l) => {
      const contract = byAddress.get(l.address.toLowerCase()) || null;
      let event = null;
      const iface = contract && ifaces[contract];
      if (iface) {
        try {
          event = iface.parseLog(l)?.name || null;
        } catch {
          event = null;
        }
      }
      return {
        address: ethers.getAddress(l.address), topics: l.topics, data: l.data,
        blockNumber: Number(l.blockNumber), transactionHash: l.transactionHash, transactionIndex: Number(l.transactionIndex),
        blockHash: l.blockHash, logIndex: Number(l.logIndex), removed: l.removed, contract, event,
      };
    });
    return {
      chainId: Number((await provider.getNetwork()).chainId),
      addresses: d.addresses,
      firstBlock, lastBlock, headers, logs,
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
  const kinds = new Set(result.logs.map((l) => `${l.contract}.${l.event}`));
  process.stderr.write(`wrote ${result.logs.length} logs of ${result.headers.length} blocks (${[...kinds].sort().join(', ')}) to ${out}\n`);
}

module.exports = { record };

if (require.main === module) {
  main().catch((e) => {
    process.stderr.write(`record-logs failed: ${e.stack || e}\n`);
    process.exit(1);
  });
}
