'use strict';
// Tests of tools/drive.js on a fresh anvil: the command drives one transaction to each named
// status and reports each step's hash, sender and block as the chain holds them.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { ethers } = require('../../../peers/node_modules/ethers');
const { deployStandins } = require('../tools/deploy.js');
const { driveTransaction, STATUSES } = require('../tools/drive.js');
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
});
