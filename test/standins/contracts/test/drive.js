'use strict';
// Tests of tools/drive.js on a fresh anvil: the command drives one transaction to each named
// status and reports each step's hash, sender and block as the chain holds them.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { ethers } = require('../../../peers/node_modules/ethers');
const { deployStandins } = require('../tools/deploy.js');
const { driveTransaction, driveSync, STATUSES } = require('../tools/drive.js');
const { startAnvil } = require('./anvil.js');
const { marginProvider } = require('../tools/chain.js');

const CHAIN_TEST = { timeout: 120000 };
const S = { Pending: 1, Proposing: 2, Committing: 3, Revealing: 4, Accepted: 5, Undetermined: 6, Finalized: 7, LeaderRevealing: 14 };

function runDrive(args) {
  return new Promise((resolve, reject) => {
    execFile(process.execPath, [path.join(__dirname, '..', 'tools', 'drive.js'), ...args], (err, stdout, stderr) => {
      if (err) reject(Object.assign(new Error(`${err.message}\n${stderr}`), { stderr }));
      else resolve(JSON.parse(stdout));
    });
  });
}

describe('drive.js', () => {
  let chain;
  let provider;
  let d;
  let wallets;
  let operators;

  before(async () => {
    chain = await startAnvil();
    provider = new (marginProvider(ethers))(chain.url, undefined, { staticNetwork: true, pollingInterval: 50 });
    const accounts = await provider.send('eth_accounts', []);
    const deployer = new ethers.NonceManager(await provider.getSigner(accounts[0]));
    operators = accounts.slice(1, 4).map((a) => ethers.getAddress(a));
    d = await deployStandins({ deployer, operators, ghosts: 1 });
    wallets = d.validators.filter((v) => !v.ghost).map((v) => v.wallet);
  });

  after(async () => {
    if (provider) provider.destroy();
    if (chain) await chain.stop();
  });

  test('the command drives a transaction to Finalized and prints every step', CHAIN_TEST, async () => {
    const receipt = { code: 1, otherFieldsHash: ethers.id('other'), salt: '77', eqBlocksOutputs: '0xc78670616464656464' };
    const out = await runDrive(['--rpc', chain.url, '--address-manager', d.addresses.AddressManager, '--wallets', wallets.join(','),
      '--status', 'Finalized', '--leader', '1', '--receipt', JSON.stringify(receipt)]);
    assert.deepEqual(out.steps.map((s) => s.step), ['addTransaction', 'activateTransaction', 'proposeReceipt',
      'commitVote', 'commitVote', 'commitVote', 'leaderRevealVote', 'revealVote', 'revealVote', 'revealVote', 'finalizeTransaction']);
    assert.equal(out.leader, wallets[1]);
    assert.deepEqual(out.validators, wallets);
    const expectedWallets = [null, wallets[0], wallets[1], ...wallets, wallets[1], ...wallets, null];
    assert.deepEqual(out.steps.map((s) => s.wallet), expectedWallets);
    assert.deepEqual(out.steps.map((s) => s.validatorIndex), [null, null, null, 0, 1, 2, null, 0, 1, 2, null]);
    for (const [i, s] of out.steps.entries()) {
      const tx = await provider.getTransaction(s.hash);
      const r = await provider.getTransactionReceipt(s.hash);
      assert.equal(r.status, 1, s.step);
      assert.equal(r.blockNumber, s.block, s.step);
      assert.equal(tx.from, s.sender, s.step);
      if (s.wallet) {
        assert.equal(tx.to, s.wallet, s.step);
        assert.equal(s.sender, operators[wallets.indexOf(s.wallet)], s.step);
      }
      if (i > 0) assert.ok(s.block > out.steps[i - 1].block, 'one block per step, in order');
    }
    const td = await d.contracts.ConsensusData.getTransactionData(out.txId, 0);
    assert.equal(td.status, BigInt(S.Finalized));
    assert.equal(td.txExecutionHash, out.receiptHash);
    assert.equal(td.eqBlocksOutputs, receipt.eqBlocksOutputs);
    assert.equal(td.recipient, out.recipient);
  });

  test('each named status is reached and held', CHAIN_TEST, async () => {
    for (const status of STATUSES.filter((s) => s !== 'Finalized')) {
      const out = await driveTransaction({
        provider, addressManager: d.addresses.AddressManager, wallets, status,
        outcome: status === 'Undetermined' ? 'undetermined' : 'accepted',
      });
      const td = await d.contracts.ConsensusData.getTransactionData(out.txId, 0);
      assert.equal(td.status, BigInt(S[status]), status);
    }
  });

  test('an undetermined round finalizes too; the leader alone agrees with itself', CHAIN_TEST, async () => {
    const out = await driveTransaction({
      provider, addressManager: d.addresses.AddressManager, wallets, status: 'Finalized', outcome: 'undetermined', validators: 3,
    });
    const logs = await provider.getLogs({ address: d.addresses.ConsensusMain, fromBlock: out.steps[0].block, toBlock: out.steps.at(-1).block });
    const names = logs.filter((l) => l.topics[1] === out.txId).map((l) => d.contracts.ConsensusMain.interface.parseLog(l).name);
    assert.ok(names.includes('TransactionUndetermined'));
    assert.ok(!names.includes('TransactionAccepted'));
    assert.equal(names.at(-1), 'TransactionFinalized');
  });

  test('a caller\'s receipt hash that the reveal does not reproduce is refused', CHAIN_TEST, async () => {
    await assert.rejects(
      runDrive(['--rpc', chain.url, '--address-manager', d.addresses.AddressManager, '--wallets', wallets.join(','),
        '--status', 'Revealing', '--receipt', JSON.stringify({ receiptHash: ethers.id('not the receipt') })]),
      (e) => /drive failed/.test(e.stderr));
    await assert.rejects(runDrive(['--rpc', chain.url]), /required/);
    await assert.rejects(runDrive(['--rpc', chain.url, '--address-manager', d.addresses.AddressManager, '--wallets', wallets[0], '--status', 'Nowhere']), /unknown status/);
  });
  describe('a sync plan', () => {
    const A = ethers.getAddress('0x00000000000000000000000000000000000a0001');
    const B = ethers.getAddress('0x00000000000000000000000000000000000b0001');
    const C = ethers.getAddress('0x00000000000000000000000000000000000c0001');
    const eq = '0xc78670616464656464';
    let out;
    let plan;

    before(async () => {
      plan = {
        transactions: [
          { recipient: A, calldata: '0xc3010203', code: 1, eqBlocksOutputs: eq },                    // 0: deploy of A
          { recipient: A, calldata: '0xc20a0b', code: 1, eqBlocksOutputs: eq, block: 'twice' },      // 1, 2: one block
          { recipient: A, calldata: '0xc20c0d', code: 2, eqBlocksOutputs: eq, block: 'twice' },
          { recipient: B, calldata: '0xc3040506', eqBlocksOutputs: eq, bulk: true, block: 'bulk' }, // 3, 4: bulk, one block
          { recipient: C, calldata: '0xc3070809', eqBlocksOutputs: eq, bulk: true, block: 'bulk' },
          { recipient: B, calldata: '0xc20e0f', code: 1, eqBlocksOutputs: eq },                      // 5: a step flow after bulk
        ],
        finalize: [0, 3],
      };
      out = await runDrive(['--rpc', chain.url, '--address-manager', d.addresses.AddressManager, '--wallets', wallets.join(','),
        '--plan', JSON.stringify(plan)]);
    });

    test('each transaction is accepted as planned, a group in one block', CHAIN_TEST, async () => {
      const t = out.transactions;
      assert.deepEqual(t.map((x) => x.recipient), [A, A, A, B, C, B]);
      assert.deepEqual(t.map((x) => x.slot), [0, 1, 2, 0, 0, 1]);
      assert.equal(t[1].acceptanceBlock, t[2].acceptanceBlock);
      assert.equal(t[3].acceptanceBlock, t[4].acceptanceBlock);
      assert.ok(t[0].acceptanceBlock < t[1].acceptanceBlock && t[2].acceptanceBlock < t[3].acceptanceBlock);
      assert.ok(t[4].acceptanceBlock < t[5].acceptanceBlock);
      assert.equal(new Set(t.map((x) => x.txId)).size, t.length);
      for (const [i, x] of t.entries()) {
        const [tx, rounds] = await d.contracts.ConsensusData.getTransactionAllData(x.txId, { blockTag: x.acceptanceBlock });
        const e = plan.transactions[i];
        assert.equal(tx.status, BigInt(S.Accepted), `entry ${i} at its acceptance block`);
        assert.equal(tx.txCalldata, e.calldata, `entry ${i}`);
        assert.equal(tx.txExecutionResult, BigInt(e.code ?? 1), `entry ${i}`);
        assert.equal(tx.eqBlocksOutputs, eq, `entry ${i}`);
        assert.equal(tx.recipient, e.recipient, `entry ${i}`);
        assert.equal(tx.txSlot, BigInt(x.slot), `entry ${i}`);
        assert.ok(tx.readStateBlockRanges.length > 0);
        assert.ok(rounds.length > 0, `entry ${i} has a round`);
        assert.equal(rounds.at(-1).result, 1n, `entry ${i}: the round agreed`);
        assert.notEqual(tx.txExecutionHash, ethers.ZeroHash, `entry ${i} has a receipt hash`);
        // Accepted after the block it was activated in: the bulk path activates in the block before.
        assert.ok(tx.readStateBlockRanges.at(-1).activationBlock < BigInt(x.acceptanceBlock), `entry ${i}`);
        if (e.bulk) assert.equal(tx.readStateBlockRanges.at(-1).activationBlock, BigInt(x.acceptanceBlock - 1));
      }
    });

    test('the accepted events are in their blocks in plan order, and the finalized ones follow the window', CHAIN_TEST, async () => {
      const t = out.transactions;
      const accepted = (await provider.getLogs({
        address: d.addresses.ConsensusMain, topics: [ethers.id('TransactionAccepted(bytes32)')],
        fromBlock: t[0].acceptanceBlock, toBlock: t[5].acceptanceBlock,
      })).map((l) => ({ txId: l.topics[1], block: l.blockNumber }));
      assert.deepEqual(accepted, t.map((x) => ({ txId: x.txId, block: x.acceptanceBlock })));
      assert.deepEqual(t.map((x) => x.finalizationBlock !== null), [true, false, false, true, false, false]);
      for (const i of [0, 3]) {
        const td = await d.contracts.ConsensusData.getTransactionData(t[i].txId, 0);
        assert.equal(td.status, BigInt(S.Finalized));
        assert.ok(t[i].finalizationBlock > t[5].acceptanceBlock);
      }
      assert.equal(out.head, t[3].finalizationBlock);
      const latest = await d.contracts.ConsensusData.getLatestAcceptedTransaction(A);
      assert.equal(latest.txId, t[2].txId);
      assert.equal(await d.contracts.ConsensusData.getLatestAcceptedTxCount(B), 2n);
    });

    test('the bulk acceptance is the deployer\'s, on a recipient without a pending transaction', CHAIN_TEST, async () => {
      const main = d.contracts.ConsensusMain;
      const bulk = new ethers.Contract(main.target, d.artifacts.ConsensusMainBulk.abi, provider);
      const stranger = await provider.getSigner(operators[0]);
      const reverts = (name) => (e) => typeof e.data === 'string' && e.data.startsWith(bulk.interface.getError(name).selector);
      await assert.rejects(bulk.connect(stranger).standinAcceptTransaction(operators[0], C, '0x', 1, eq),
        reverts('OwnableUnauthorizedAccount'));
      const busy = ethers.getAddress('0x00000000000000000000000000000000000d0001');
      await driveTransaction({ provider, addressManager: d.addresses.AddressManager, wallets, status: 'Pending', recipient: busy });
      const deployer = await provider.getSigner((await provider.send('eth_accounts', []))[0]);
      await assert.rejects(bulk.connect(deployer).standinAcceptTransaction(operators[0], busy, '0x', 1, eq),
        reverts('TransactionNotAtPendingQueueHead'));
      await assert.rejects(bulk.connect(deployer).standinAcceptTransaction(operators[0], ethers.ZeroAddress, '0x', 1, eq),
        reverts('InvalidRecipient'));
    });

    test('a recipient takes one bulk acceptance a block, activated in the block of its previous one', CHAIN_TEST, async () => {
      const main = d.contracts.ConsensusMain;
      const bulk = new ethers.Contract(main.target, d.artifacts.ConsensusMainBulk.abi, provider);
      const deployerAddr = (await provider.send('eth_accounts', []))[0];
      const deployer = await provider.getSigner(deployerAddr);
      const R = ethers.getAddress('0x00000000000000000000000000000000000e0001');
      const args = [operators[0], R, '0xc3010203', 1, eq];
      const data = bulk.interface.encodeFunctionData('standinAcceptTransaction', args);
      const hashes = [];
      await provider.send('evm_setAutomine', [false]);
      try {
        for (let k = 0; k < 2; k++) {
          hashes.push(await provider.send('eth_sendTransaction', [{ from: deployerAddr, to: main.target, data, gas: ethers.toQuantity(5_000_000) }]));
        }
        await provider.send('evm_mine', []);
      } finally {
        await provider.send('evm_setAutomine', [true]);
      }
      const [first, second] = await Promise.all(hashes.map((h) => provider.getTransactionReceipt(h)));
      assert.equal(first.blockNumber, second.blockNumber);
      assert.deepEqual([first.status, second.status], [1, 0]);
      await assert.rejects(bulk.connect(deployer).standinAcceptTransaction.staticCall(...args, { blockTag: first.blockNumber }),
        (e) => typeof e.data === 'string' && e.data.startsWith(bulk.interface.getError('TransactionNotAtPendingQueueHead').selector));
      const next = await (await bulk.connect(deployer).standinAcceptTransaction(...args)).wait();
      assert.ok(next.blockNumber > first.blockNumber);
      const latest = await d.contracts.ConsensusData.getLatestAcceptedTransaction(R);
      assert.equal(latest.readStateBlockRange.activationBlock, BigInt(next.blockNumber - 1));
      assert.equal(await d.contracts.ConsensusData.getLatestAcceptedTxCount(R), 2n);
    });

    test('a plan naming a finalization outside it is refused', CHAIN_TEST, async () => {
      await assert.rejects(driveSync({ provider, addressManager: d.addresses.AddressManager, wallets, plan: { transactions: [], finalize: [0] } }),
        /finalize index 0 is not in the plan/);
    });
  });
});
