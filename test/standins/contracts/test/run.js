'use strict';
// Tests of the stand-in consensus contracts: the committed artifacts equal a fresh
// compilation, the compiled ABIs carry the canonical signatures, and on a fresh anvil a
// transaction goes through every step to Finalized, every revert mode returns its error
// and an epoch advances and finalizes.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { ethers } = require('../../../peers/node_modules/ethers');
const { compile, artifactText, readArtifacts, DEPLOYABLE, ARTIFACTS } = require('../tools/compile.js');
const { checkSignatures, checkAgainstBindings } = require('../tools/signatures.js');
const { deployStandins } = require('../tools/deploy.js');
const { startAnvil, rpc } = require('./anvil.js');
const { mined, receiptOf, marginProvider } = require('../tools/chain.js');

const S = {
  Pending: 1, Proposing: 2, Committing: 3, Revealing: 4, Accepted: 5, Undetermined: 6, Finalized: 7,
  AppealRevealing: 9, AppealCommitting: 10, ReadyToFinalize: 11, LeaderTimeout: 13, LeaderRevealing: 14,
};
const MESSAGE_TUPLE = 'tuple(uint8 messageType, address recipient, uint256 value, bytes data, bool onAcceptance, uint256 saltNonce)[]';
const ZERO32 = ethers.ZeroHash;
// Every test on the chain gets a bound, so that a stuck request fails instead of hanging.
const CHAIN_TEST = { timeout: 120000 };

test('committed artifacts equal a fresh compilation', () => {
  const { artifacts } = compile();
  for (const name of DEPLOYABLE) {
    const committed = fs.readFileSync(path.join(ARTIFACTS, `${name}.json`), 'utf8');
    assert.equal(artifactText(artifacts[name]), committed, `artifacts/${name}.json is stale; run tools/compile.js --write`);
  }
});

test('compiled ABIs carry exactly the canonical signatures', () => {
  assert.deepEqual(checkSignatures(readArtifacts()), []);
});

test('the canonical signatures stand in the bindings\' ABI files', () => {
  assert.deepEqual(checkAgainstBindings(), []);
});

// The node's receipt encodings: the messages-and-other-fields hash and the receipt hash.
function messagesHash(messages, otherFieldsHash) {
  return ethers.keccak256(ethers.AbiCoder.defaultAbiCoder().encode([MESSAGE_TUPLE, 'bytes32'], [messages, otherFieldsHash]));
}
function receiptHash(wallet, code, mHash, salt) {
  return ethers.solidityPackedKeccak256(['address', 'uint8', 'bytes32', 'uint256'], [wallet, code, mHash, salt]);
}

// The revert data of a failing eth_call.
async function revertData(provider, tx) {
  try {
    await provider.call(tx);
  } catch (e) {
    if (e.data === undefined || e.data === null) throw e;
    return e.data;
  }
  assert.fail('the call did not revert');
}

async function expectCustomError(provider, iface, tx, name) {
  const data = await revertData(provider, tx);
  const parsed = iface.parseError(data);
  assert.ok(parsed, `unexpected revert data ${data}`);
  assert.equal(parsed.name, name);
  return parsed;
}

describe('on a local chain', () => {
  let chain;
  let provider;
  let d; // deployment
  let signers;
  let deployer;
  let main;
  let data;
  let idleness;
  let staking;
  let queues;
  let tm;
  let wallets; // wallet contracts connected to their operators
  const recipient = ethers.getAddress('0x00000000000000000000000000000000000c0de1');

  before(async () => {
    chain = await startAnvil();
    provider = new (marginProvider(ethers))(chain.url, undefined, { staticNetwork: true, pollingInterval: 50 });
    const accounts = await provider.send('eth_accounts', []);
    signers = await Promise.all(accounts.map((a) => provider.getSigner(a)));
    deployer = new ethers.NonceManager(signers[0]);
    d = await deployStandins({ deployer, operators: accounts.slice(1, 4), ghosts: 1 });
    main = d.contracts.ConsensusMain;
    data = d.contracts.ConsensusData;
    idleness = d.contracts.Idleness;
    staking = d.contracts.ITarnwellStaking;
    queues = d.contracts.Queues;
    tm = d.contracts.TransactionManager;
    wallets = d.validators
      .filter((v) => !v.ghost)
      .map((v, i) => new ethers.Contract(v.wallet, d.artifacts.ValidatorWallet.abi, signers[i + 1]));
    await mined(idleness.setTimeouts(60, 60, 60, 60, 30, 60));
  });

  // Moves the chain's clock and seals a block with the new time, so that estimates and
  // views see it.
  const advanceTime = async (seconds) => {
    await rpc(chain.url, 'evm_increaseTime', [seconds]);
    await rpc(chain.url, 'evm_mine', []);
  };

  after(async () => {
    if (provider) provider.destroy();
    if (chain) await chain.stop();
  });

  test('the address manager resolves the eight keys', CHAIN_TEST, async () => {
    const am = d.contracts.AddressManager;
    for (const key of ['ConsensusMain', 'ConsensusData', 'ConsensusManager', 'ITarnwellStaking', 'Idleness', 'TransactionManager', 'TribunalAppeal', 'Queues']) {
      assert.equal(await am.getFunction('getAddress')(key), d.addresses[key], key);
    }
    assert.equal(await am.getFunction('getAddress')('Unknown'), ethers.ZeroAddress);
    await expectCustomError(provider, am.interface, {
      from: await signers[1].getAddress(), to: d.addresses.AddressManager,
      data: am.interface.encodeFunctionData('setAddress', ['ConsensusMain', ethers.ZeroAddress]),
    }, 'OwnableUnauthorizedAccount');
  });

  test('one transaction goes through every step to Finalized', CHAIN_TEST, async () => {
    const [w1, w2, w3] = wallets;
    const V = await Promise.all(wallets.map((w) => w.getAddress()));
    const ops = await Promise.all(signers.slice(1, 4).map((s) => s.getAddress()));
    await mined(idleness.standinSetSelection(false, [V[0]], 0));
    await mined(idleness.standinSetSelection(true, V, 1)); // leader: the second wallet
    const mainAddr = d.addresses.ConsensusMain;
    const expected = [];
    const expect = (receipt, ...names) => names.forEach((name) => expected.push([name, receipt.blockNumber]));
    const viewAt = async (txId, block) => {
      const ts = (await provider.getBlock(block)).timestamp;
      const td = await data.getTransactionData(txId, ts, { blockTag: block });
      const all = await data.getTransactionAllData(txId, { blockTag: block });
      const stamps = await idleness.getTimestamps(txId, { blockTag: block });
      return { ts, td, all, stamps };
    };
    const firstBlock = (await provider.getBlockNumber()) + 1;

    // addTransaction
    const calldata = '0xc0ffee';
    let r = await mined(main.connect(deployer).addTransaction(await deployer.getAddress(), recipient, 3, 2, calldata, 0));
    expect(r, 'CreatedTransaction', 'NewTransaction');
    const created = main.interface.parseLog(r.logs.find((l) => l.address === mainAddr && main.interface.parseLog(l).name === 'NewTransaction'));
    const txId = created.args.txId;
    assert.equal(created.args.recipient, recipient);
    assert.equal(created.args.activator, V[0]);
    let v = await viewAt(txId, r.blockNumber);
    assert.equal(v.td.status, BigInt(S.Pending));
    assert.equal(v.td.txId, txId);
    assert.equal(v.td.recipient, recipient);
    assert.equal(v.td.txCalldata, calldata);
    assert.equal(v.td.activator, V[0]);
    assert.equal(v.td.numOfRounds, 0n);
    assert.equal(v.td.createdTimestamp, BigInt(v.ts));
    assert.equal(v.stamps.pending, BigInt(v.ts));
    assert.equal(v.all.transaction.numOfInitialValidators, 3n);
    assert.equal(v.all.roundsData.length, 0);
    assert.equal(await queues.getPendingHeadTxId(recipient), txId);
    assert.deepEqual([...(await tm.getUnfinishedTransactions(0))], [txId]);
    const seed = await d.contracts.ConsensusManager.recipientRandomSeed(recipient);
    assert.equal(v.td.randomSeed, seed);

    // activateTransaction: only the activator's wallet, only from its operator
    const proof1 = await signers[1].signMessage(ethers.getBytes(seed));
    await expectCustomError(provider, main.interface, {
      from: ops[1], to: V[1], data: w2.interface.encodeFunctionData('activateTransaction', [txId, await signers[2].signMessage(ethers.getBytes(seed))]),
    }, 'CallerNotActivator');
    await expectCustomError(provider, w1.interface, {
      from: ops[1], to: V[0], data: w1.interface.encodeFunctionData('activateTransaction', [txId, proof1]),
    }, 'NotOperator');
    await expectCustomError(provider, main.interface, {
      from: ops[0], to: V[0], data: w1.interface.encodeFunctionData('proposeReceipt', [txId, ZERO32, 0, '0x', '0x']),
    }, 'InvalidTransactionStatus');
    r = await mined(w1.activateTransaction(txId, proof1));
    expect(r, 'TransactionActivated');
    const activated = main.interface.parseLog(r.logs.find((l) => l.address === mainAddr));
    assert.equal(activated.args.leader, V[1]);
    v = await viewAt(txId, r.blockNumber);
    assert.equal(v.td.status, BigInt(S.Proposing));
    assert.equal(v.td.numOfRounds, 1n);
    assert.deepEqual([...v.td.lastRound.roundValidators], V);
    assert.equal(v.td.lastRound.leaderIndex, 1n);
    assert.equal(v.td.lastLeader, V[1]);
    assert.equal(v.td.randomSeed, ethers.keccak256(proof1));
    assert.equal(v.td.readStateBlockRange.activationBlock, BigInt(r.blockNumber));
    assert.equal(v.stamps.activated, BigInt(v.ts));
    assert.deepEqual([...(await idleness.getConsumedValidators(txId))], V);
    assert.deepEqual([...(await data.getValidatorsForLastRound(txId))], V);

    // proposeReceipt by the leader, with its proof over the recipient's new seed
    const code = 1;
    const otherFields = ethers.id('other fields');
    const messages = [];
    const m = messagesHash(messages, otherFields);
    const salts = [11n, 22n, 33n];
    const hashes = V.map((w, i) => receiptHash(w, code, m, salts[i]));
    const recipientSeed = await d.contracts.ConsensusManager.recipientRandomSeed(recipient);
    assert.equal(recipientSeed, ethers.keccak256(proof1));
    const proof2 = await signers[2].signMessage(ethers.getBytes(recipientSeed));
    await expectCustomError(provider, main.interface, {
      from: ops[0], to: V[0], data: w1.interface.encodeFunctionData('proposeReceipt', [txId, hashes[1], r.blockNumber, '0x01', proof2]),
    }, 'CallerNotLeader');
    const eq = '0xc78670616464656464';
    r = await mined(w2.proposeReceipt(txId, hashes[1], r.blockNumber, eq, proof2));
    expect(r, 'TransactionReceiptProposed');
    const proposed = main.interface.parseLog(r.logs.find((l) => l.address === mainAddr));
    assert.deepEqual([...proposed.args.validators], V);
    v = await viewAt(txId, r.blockNumber);
    assert.equal(v.td.status, BigInt(S.Committing));
    assert.equal(v.td.txExecutionHash, hashes[1]);
    assert.equal(v.td.eqBlocksOutputs, eq);
    assert.equal(v.td.readStateBlockRange.proposalBlock, BigInt(r.blockNumber));

    // commitVote by every validator; the last one carries the last-vote flag
    for (const [i, w] of [w1, w2, w3].entries()) {
      if (i === 0) {
        await expectCustomError(provider, main.interface, {
          from: ops[0], to: V[0], data: w.interface.encodeFunctionData('commitVote', [txId, hashes[0], 1]),
        }, 'InvalidValidator');
      }
      r = await mined(w.commitVote(txId, hashes[i], i));
      const last = i === 2;
      expect(r, ...(last ? ['VoteCommitted', 'AllVotesCommitted'] : ['VoteCommitted']));
      const ev = main.interface.parseLog(r.logs.find((l) => l.address === mainAddr));
      assert.equal(ev.args.validator, V[i]);
      assert.equal(ev.args.isLastVote, last);
      v = await viewAt(txId, r.blockNumber);
      assert.equal(v.td.status, BigInt(last ? S.LeaderRevealing : S.Committing));
      assert.equal(v.td.lastRound.votesCommitted, BigInt(i + 1));
      assert.equal(v.td.lastRound.validatorVotesHash[i], hashes[i]);
    }
    await expectCustomError(provider, main.interface, {
      from: ops[0], to: V[0], data: w1.interface.encodeFunctionData('commitVote', [txId, hashes[0], 0]),
    }, 'InvalidTransactionStatus');
    assert.equal(v.stamps.committed, BigInt(v.ts));

    // leaderRevealVote: the revealed data must hash to the proposal
    const params = { txId, saltAsAValidator: salts[1], txExecutionHash: hashes[1], messagesAndOtherFieldsHash: m, otherExecutionFieldsHash: otherFields, resultValue: code, messages };
    await expectCustomError(provider, main.interface, {
      from: ops[1], to: V[1], data: w2.interface.encodeFunctionData('leaderRevealVote', [{ ...params, saltAsAValidator: 12n }]),
    }, 'InvalidRevealLeaderData');
    r = await mined(w2.leaderRevealVote(params));
    expect(r, 'TransactionLeaderRevealed');
    v = await viewAt(txId, r.blockNumber);
    assert.equal(v.td.status, BigInt(S.Revealing));
    assert.equal(v.stamps.leaderRevealed, BigInt(v.ts));

    // revealVote by every validator; the last reveal decides the round
    await expectCustomError(provider, main.interface, {
      from: ops[0], to: V[0], data: w1.interface.encodeFunctionData('revealVote', [txId, hashes[0], code, m, 99n, 0]),
    }, 'InvalidVote');
    for (const [i, w] of [w1, w2, w3].entries()) {
      r = await mined(w.revealVote(txId, hashes[i], code, m, salts[i], i));
      const last = i === 2;
      expect(r, ...(last ? ['VoteRevealed', 'TransactionAccepted'] : ['VoteRevealed']));
      const ev = main.interface.parseLog(r.logs.find((l) => l.address === mainAddr));
      assert.equal(ev.args.isLastVote, last);
      assert.equal(ev.args.voteType, BigInt(code));
      assert.equal(ev.args.result, last ? 1n : 0n);
      v = await viewAt(txId, r.blockNumber);
      assert.equal(v.td.status, BigInt(last ? S.Accepted : S.Revealing));
      assert.equal(v.td.lastRound.votesRevealed, BigInt(i + 1));
    }
    assert.equal(v.td.result, 1n);
    assert.equal(v.td.lastVoteTimestamp, BigInt(v.ts));
    assert.equal((await data.getLatestAcceptedTxCount(recipient)), 1n);
    assert.equal((await data.getLatestAcceptedTransaction(recipient)).txId, txId);

    // finalization only after the appeal window
    const acceptedAt = v.ts;
    assert.equal(await data.getTransactionStatus(txId, acceptedAt + 29), BigInt(S.Accepted));
    assert.equal(await data.getTransactionStatus(txId, acceptedAt + 30), BigInt(S.ReadyToFinalize));
    let [can, windowEnd] = await data.canFinalize(txId, acceptedAt + 1);
    assert.equal(can, false);
    assert.equal(windowEnd, BigInt(acceptedAt + 30));
    [can] = await data.canFinalize(txId, acceptedAt + 30);
    assert.equal(can, true);
    assert.equal(await queues.isAtFinalizedQueueHead(recipient, txId), true);
    await expectCustomError(provider, main.interface, {
      from: ops[0], to: mainAddr, data: main.interface.encodeFunctionData('finalizeTransaction', [txId]),
    }, 'FinalizationNotAllowed');
    await advanceTime(30);
    r = await mined(main.connect(signers[1]).finalizeTransaction(txId));
    expect(r, 'TransactionFinalized');
    v = await viewAt(txId, r.blockNumber);
    assert.equal(v.td.status, BigInt(S.Finalized));
    assert.equal(v.all.transaction.status, BigInt(S.Finalized));
    assert.equal(v.all.roundsData.length, 1);
    assert.deepEqual([...(await tm.getUnfinishedTransactions(0))], []);
    assert.equal(await queues.getFinalizedHeadTxId(recipient), ZERO32);
    assert.equal((await data.getLatestFinalizedTransaction(recipient)).txId, txId);
    assert.equal((await data.getLatestFinalizedTransactions(recipient, 0, 10)).length, 1);

    // every event in eth_getLogs, in order and in the block of its step
    const logs = await provider.getLogs({ fromBlock: firstBlock, toBlock: 'latest', address: mainAddr });
    assert.deepEqual(logs.map((l) => [main.interface.parseLog(l).name, l.blockNumber]), expected);
  });

  test('each revert mode returns its encoded error from eth_call', CHAIN_TEST, async () => {
    const cd = d.contracts.ConsensusData;
    const to = d.addresses.ConsensusData;
    const call = { to, data: cd.interface.encodeFunctionData('getTransactionStatus', [ZERO32, 0]) };
    const selector = cd.interface.getFunction('getTransactionStatus').selector;
    const setFault = async (mode, bytes) => mined(cd.standinSetFault(selector, mode, bytes));
    const coder = ethers.AbiCoder.defaultAbiCoder();

    // every custom error of every stand-in ABI, with arguments
    for (const name of DEPLOYABLE) {
      const iface = new ethers.Interface(d.artifacts[name].abi);
      for (const fragment of iface.fragments.filter((f) => f.type === 'error')) {
        const args = fragment.inputs.map((p) => (p.type === 'address' ? recipient : p.type === 'uint256' ? 7n : p.type === 'bytes32' ? ethers.id('x') : p.type === 'string' ? 'key' : 0));
        const encoded = iface.encodeErrorResult(fragment, args);
        await setFault(1, encoded);
        assert.equal(await revertData(provider, call), encoded, `${name}.${fragment.name}`);
      }
    }
    await setFault(2, ethers.toUtf8Bytes('stand-in failure'));
    assert.equal(await revertData(provider, call), ethers.id('Error(string)').slice(0, 10) + coder.encode(['string'], ['stand-in failure']).slice(2));
    await setFault(3, coder.encode(['uint256'], [0x11]));
    assert.equal(await revertData(provider, call), '0x4e487b71' + coder.encode(['uint256'], [0x11]).slice(2));
    await setFault(4, '0x0102');
    assert.equal(await revertData(provider, call), '0xdeadbeef0102');
    await setFault(6, '0x');
    assert.equal(await revertData(provider, call), '0x');

    // burning the gas: a transaction that reverts after using nearly all of its gas
    const walletIface = new ethers.Interface(d.artifacts.ValidatorWallet.abi);
    const w = wallets[0];
    const burnSel = walletIface.getFunction('commitVote').selector;
    await mined(new ethers.Contract(await w.getAddress(), d.artifacts.ValidatorWallet.abi, deployer).standinSetFault(burnSel, 5, '0x'));
    const burnCall = { from: await signers[1].getAddress(), to: await w.getAddress(), data: walletIface.encodeFunctionData('commitVote', [ZERO32, ZERO32, 0]), gasLimit: 1_000_000 };
    assert.equal(await revertData(provider, burnCall), '0x');
    const hash = await provider.send('eth_sendTransaction', [{ from: burnCall.from, to: burnCall.to, data: burnCall.data, gas: ethers.toQuantity(burnCall.gasLimit) }]);
    const receipt = await receiptOf(provider, hash);
    assert.equal(receipt.status, 0);
    assert.ok(receipt.gasUsed > 950_000n, `gas used ${receipt.gasUsed}`);
    await mined(new ethers.Contract(await w.getAddress(), d.artifacts.ValidatorWallet.abi, deployer).standinSetFault(burnSel, 0, '0x'));

    // the wildcard selector faults every member; clearing restores the answer
    await setFault(0, '0x');
    await mined(cd.standinSetFault('0x00000000', 2, ethers.toUtf8Bytes('all')));
    const other = { to, data: cd.interface.encodeFunctionData('getValidatorsForLastRound', [ZERO32]) };
    assert.equal(await revertData(provider, other), ethers.id('Error(string)').slice(0, 10) + coder.encode(['string'], ['all']).slice(2));
    await mined(cd.standinSetFault('0x00000000', 0, '0x'));
    assert.equal(await cd.getTransactionStatus(ZERO32, 0), 0n);
    await expectCustomError(provider, cd.interface, { from: await signers[1].getAddress(), ...call, data: cd.interface.encodeFunctionData('standinSetFault', [selector, 1, '0x']) }, 'OwnableUnauthorizedAccount');
  });

  test('any event can be emitted on demand from a stand-in address', CHAIN_TEST, async () => {
    const topic = main.interface.getEvent('TransactionUndetermined').topicHash;
    const r = await mined(main.standinEmit([topic, ethers.id('tx')], '0x'));
    assert.equal(r.logs.length, 1);
    const ev = main.interface.parseLog(r.logs[0]);
    assert.equal(ev.name, 'TransactionUndetermined');
    assert.equal(ev.args.txId, ethers.id('tx'));
    assert.equal(r.logs[0].address, d.addresses.ConsensusMain);
  });

  test('idle activators are processed; idle leaders rotate and time out', CHAIN_TEST, async () => {
    const V = await Promise.all(wallets.map((w) => w.getAddress()));
    const ops = await Promise.all(signers.slice(1, 4).map((s) => s.getAddress()));
    const ghost = d.validators.find((x) => x.ghost).wallet;
    await mined(idleness.standinSetSelection(false, [V[0]], 0));
    await mined(idleness.standinSetSelection(true, [ghost, V[1], V[2]], 0)); // a ghost leads
    const other = ethers.getAddress('0x00000000000000000000000000000000000c0de2');
    let r = await mined(main.connect(deployer).addTransaction(await deployer.getAddress(), other, 2, 1, '0x', 0));
    const txId = main.interface.parseLog(r.logs.find((l) => main.interface.parseLog(l).name === 'NewTransaction')).args.txId;
    const process = { from: ops[2], to: d.addresses.ConsensusMain, data: main.interface.encodeFunctionData('processIdleness', [txId]) };
    await expectCustomError(provider, main.interface, process, 'NoIdleValidator');
    const pending = (await idleness.getTimestamps(txId)).pending;
    await advanceTime(60);
    r = await mined(signers[3].sendTransaction(process));
    assert.deepEqual(r.logs.map((l) => main.interface.parseLog(l).name), ['NewTransaction', 'ActivatorReplaced', 'ProcessIdlenessAccepted']);
    assert.equal((await idleness.getTimestamps(txId)).pending, pending, 'the next slot counts from the same pending time');
    const seed = await d.contracts.ConsensusManager.recipientRandomSeed(other);
    r = await mined(wallets[0].activateTransaction(txId, await signers[1].signMessage(ethers.getBytes(seed))));
    assert.equal(main.interface.parseLog(r.logs.at(-1)).args.leader, ghost);

    // too early: the ghost's proposal slot has not passed
    const report = { from: ops[2], to: d.addresses.ConsensusMain, data: main.interface.encodeFunctionData('leaderIdleness', [txId]) };
    await expectCustomError(provider, main.interface, report, 'NoIdleValidator');
    await expectCustomError(provider, main.interface, { ...report, from: await signers[5].getAddress() }, 'Unauthorized');
    await advanceTime(60);
    r = await mined(signers[3].sendTransaction(report));
    const names = r.logs.map((l) => (l.address === d.addresses.ConsensusMain ? main : idleness).interface.parseLog(l).name);
    assert.deepEqual(names, ['TransactionLeaderChanged', 'LeaderIdlenessProcessed', 'TransactionLeaderRotated']);
    const rotated = main.interface.parseLog(r.logs.at(-1));
    assert.notEqual(rotated.args.newLeader, ghost);
    let td = await data.getTransactionData(txId, 0);
    assert.equal(td.status, BigInt(S.Proposing));
    assert.equal(td.lastLeader, rotated.args.newLeader);
    assert.equal(td.lastRound.rotationsLeft, 0n);

    // no rotation left: the next idle leader ends the transaction in LeaderTimeout, sent through a wallet
    await advanceTime(60);
    r = await mined(signers[3].sendTransaction({ to: V[2], data: main.interface.encodeFunctionData('leaderIdleness', [txId]) }));
    assert.deepEqual(r.logs.map((l) => main.interface.parseLog(l).name), ['TransactionLeaderTimeout']);
    td = await data.getTransactionData(txId, 0);
    assert.equal(td.status, BigInt(S.LeaderTimeout));
    await advanceTime(30);
    r = await mined(main.connect(signers[1]).finalizeTransaction(txId));
    assert.equal(main.interface.parseLog(r.logs[0]).name, 'TransactionFinalized');
  });

  test('an epoch advances and finalizes', CHAIN_TEST, async () => {
    assert.equal(await staking.epoch(), 0n);
    let r = await mined(staking.setEpochZeroMinDuration(100));
    assert.equal(staking.interface.parseLog(r.logs[0]).name, 'SetEpochZeroMinDuration');
    r = await mined(staking.setEpochMinDuration(100));
    assert.equal(staking.interface.parseLog(r.logs[0]).args.epochMinDuration, 100n);
    assert.equal(await staking.epochMinDuration(), 100n);
    const start = (await staking.epochEven()).start;
    const now = BigInt((await provider.getBlock('latest')).timestamp);
    if (now < start + 100n) {
      assert.equal(await staking.canAdvance(), false);
      await expectCustomError(provider, staking.interface, { to: d.addresses.ITarnwellStaking, data: staking.interface.encodeFunctionData('epochAdvance') }, 'EpochAdvanceNotReady');
      await advanceTime(Number(start + 100n - now));
    }
    assert.equal(await staking.canAdvance(), true);
    r = await mined(staking.connect(signers[1]).epochAdvance());
    assert.deepEqual(r.logs.map((l) => [staking.interface.parseLog(l).name, staking.interface.parseLog(l).args[0]]), [['EpochAdvance', 1n]]);
    assert.equal(await staking.epoch(), 1n);
    assert.equal((await staking.epochOdd()).start, BigInt((await provider.getBlock(r.blockNumber)).timestamp));

    // an unfinished transaction of epoch 1 holds its finalization back
    const V = await Promise.all(wallets.map((w) => w.getAddress()));
    await mined(idleness.standinSetSelection(false, [V[0]], 0));
    const third = ethers.getAddress('0x00000000000000000000000000000000000c0de3');
    r = await mined(main.connect(deployer).addTransaction(await deployer.getAddress(), third, 1, 0, '0x', 0));
    const txId = main.interface.parseLog(r.logs.at(-1)).args.txId;
    assert.deepEqual([...(await tm.getUnfinishedTransactions(1))], [txId]);
    await advanceTime(100);
    r = await mined(staking.connect(signers[1]).epochAdvance());
    assert.deepEqual(r.logs.map((l) => staking.interface.parseLog(l).name), ['EpochAdvance']);
    assert.equal(await staking.finalized(), 0n);
    assert.equal(await staking.canAdvance(), false);
    await expectCustomError(provider, staking.interface, { to: d.addresses.ITarnwellStaking, data: staking.interface.encodeFunctionData('epochFinalize') }, 'EpochNotFinished');

    // the activator stays idle and the deployer's controls settle the transaction: once it
    // is finalized, epoch 1 finalizes in the same transaction
    await mined(main.standinSetCheckProofs(false));
    await mined(idleness.standinSetSelection(true, [V[0]], 0));
    await mined(wallets[0].activateTransaction(txId, '0x'));
    await mined(wallets[0].proposeReceipt(txId, ethers.id('h'), 1, '0x', '0x'));
    await mined(wallets[0].commitVote(txId, ethers.id('h'), 0));
    await mined(wallets[0].leaderRevealVote({ txId, saltAsAValidator: 0, txExecutionHash: ethers.id('h'), messagesAndOtherFieldsHash: ZERO32, otherExecutionFieldsHash: ZERO32, resultValue: 1, messages: [] }));
    await mined(wallets[0].revealVote(txId, ethers.id('h'), 1, ZERO32, 0, 0));
    await mined(main.standinSetCheckProofs(true));
    await advanceTime(30);
    r = await mined(main.connect(signers[1]).finalizeTransaction(txId));
    const logs = r.logs.map((l) => (l.address === d.addresses.ConsensusMain ? main : staking).interface.parseLog(l));
    assert.deepEqual(logs.map((l) => l.name), ['TransactionFinalized', 'EpochFinalize']);
    assert.equal(logs[1].args.epoch, 1n);
    assert.equal(await staking.finalized(), 1n);
    await advanceTime(100);
    assert.equal(await staking.canAdvance(), true);

    // priming for the current epoch
    r = await mined(staking.connect(signers[1]).validatorPrime(V[0]));
    assert.equal(staking.interface.parseLog(r.logs[0]).name, 'ValidatorPrime');
    assert.equal((await staking.validatorViewPrimed(V[0])).ePrimed, 2n);
    assert.deepEqual([...(await staking.activeValidators())], d.validators.map((x) => x.wallet));
    assert.equal(await staking.operatorsToValidators(await signers[1].getAddress()), V[0]);
  });

  test('the deploy tool writes the addresses of a fresh set, its deploy block and the step time-outs', CHAIN_TEST, async () => {
    const { execFile } = require('node:child_process');
    const os = require('node:os');
    const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'standins-')), 'addresses.json');
    try {
      await new Promise((resolve, reject) => {
        execFile(process.execPath, [path.join(__dirname, '..', 'tools', 'deploy.js'), '--rpc', chain.url, '--out', out, '--validators', '2', '--ghosts', '1', '--timeouts', '7'],
          (err, stdout, stderr) => (err ? reject(new Error(`${err.message}\n${stderr}`)) : resolve()));
      });
      const written = JSON.parse(fs.readFileSync(out, 'utf8'));
      assert.equal(written.chainId, 31337);
      assert.equal(written.validators.length, 3);
      assert.equal(written.validators.filter((x) => x.ghost).length, 1);
      const am = new ethers.Contract(written.addressManager, d.artifacts.AddressManager.abi, provider);
      for (const [key, addr] of Object.entries(written.contracts)) {
        if (key !== 'AddressManager') assert.equal(await am.getFunction('getAddress')(key), addr, key);
      }
      const st = new ethers.Contract(written.contracts.ITarnwellStaking, d.artifacts.TarnwellStaking.abi, provider);
      assert.deepEqual([...(await st.activeValidators())], written.validators.map((x) => x.wallet));
      const idleness = new ethers.Contract(written.contracts.Idleness, d.artifacts.Idleness.abi, provider);
      assert.deepEqual((await idleness.timeouts()).map(Number), [7, 7, 7, 7, 7, 7]);
      // The deploy block holds the address manager's code; the block before it does not.
      assert.notEqual(await provider.getCode(written.addressManager, written.deployBlock), '0x');
      assert.equal(await provider.getCode(written.addressManager, written.deployBlock - 1), '0x');
    } finally {
      fs.rmSync(path.dirname(out), { recursive: true, force: true });
    }
  });
});

// Time-outs, appeals and replacements, each case on a fresh chain of its own: the cases move
// the chain's clock. The vrf-proof and reveal-hash checks are off, so that the cases can name
// votes plainly: a vote agrees when it reveals the leader's result hash.
describe('time-outs, appeals and replacements', () => {
  const recipient = ethers.getAddress('0x00000000000000000000000000000000000c0de9');
  const LEADER_HASH = ethers.id('leader result');
  const OTHER_HASH = ethers.id('another result');
  const voteHash = (index) => ethers.id(`vote ${index}`);

  // Starts anvil, deploys a set with `validators` operated wallets and runs `body` with it.
  async function onFreshChain({ validators = 3 } = {}, body) {
    const chain = await startAnvil();
    const provider = new (marginProvider(ethers))(chain.url, undefined, { staticNetwork: true, pollingInterval: 50 });
    try {
      const accounts = await provider.send('eth_accounts', []);
      const signers = await Promise.all(accounts.map((a) => provider.getSigner(a)));
      const deployer = new ethers.NonceManager(signers[0]);
      const d = await deployStandins({ deployer, operators: accounts.slice(1, 1 + validators) });
      const main = d.contracts.ConsensusMain;
      const idleness = d.contracts.Idleness;
      const data = d.contracts.ConsensusData;
      const wallets = d.validators.map((v, i) => new ethers.Contract(v.wallet, d.artifacts.ValidatorWallet.abi, signers[i + 1]));
      const V = d.validators.map((v) => v.wallet);
      await mined(idleness.setTimeouts(60, 60, 60, 60, 30, 60));
      await mined(main.standinSetCheckProofs(false));
      const names = (receipt) =>
        receipt.logs.map((l) => (l.address === d.addresses.Idleness ? idleness : main).interface.parseLog(l).name);
      const blockTime = async (receipt) => (await provider.getBlock(receipt.blockNumber)).timestamp;
      const s = {
        provider, main, idleness, data, wallets, V, names, blockTime,
        advanceTime: async (seconds) => {
          await rpc(chain.url, 'evm_increaseTime', [seconds]);
          await rpc(chain.url, 'evm_mine', []);
        },
        select: async (activators, validatorsList, leader = 0) => {
          await mined(idleness.standinSetSelection(false, activators, 0));
          await mined(idleness.standinSetSelection(true, validatorsList, leader));
        },
        add: async (n, rotations = 0) => {
          const r = await mined(main.connect(deployer).addTransaction(await deployer.getAddress(), recipient, n, rotations, '0x', 0));
          return main.interface.parseLog(r.logs.find((l) => main.interface.parseLog(l).name === 'NewTransaction')).args.txId;
        },
        // Sends a step for a wallet (by its index) through the wallet.
        activate: (txId, w) => mined(wallets[w].activateTransaction(txId, '0x')),
        propose: (txId, w) => mined(wallets[w].proposeReceipt(txId, ethers.id('receipt'), 1, '0x', '0x')),
        commit: (txId, w, index) => mined(wallets[w].commitVote(txId, voteHash(index), index)),
        leaderReveal: (txId, w) => mined(wallets[w].leaderRevealVote({
          txId, saltAsAValidator: 0, txExecutionHash: ethers.id('receipt'), messagesAndOtherFieldsHash: LEADER_HASH,
          otherExecutionFieldsHash: ZERO32, resultValue: 1, messages: [],
        })),
        reveal: (txId, w, index, agree) => mined(wallets[w].revealVote(txId, voteHash(index), 1, agree ? LEADER_HASH : OTHER_HASH, 0, index)),
        // The revert of a step sent by a wallet's operator, decoded with consensus main's errors.
        refused: async (w, fn, args, error) => {
          const from = await signers[w + 1].getAddress();
          return expectCustomError(provider, main.interface, { from, to: V[w], data: wallets[w].interface.encodeFunctionData(fn, args) }, error);
        },
        processIdleness: (txId) => mined(main.connect(signers[1]).processIdleness(txId)),
        round: async (txId) => (await data.getTransactionData(txId, 0)).lastRound,
        // The status a reader sees `offset` seconds after `at`, and the window's end.
        statusAt: async (txId, at, offset) => Number(await data.getTransactionStatus(txId, at + offset)),
        windowEnd: async (txId) => Number((await data.canFinalize(txId, 0))[1]),
      };
      // Activation by wallet 0, then a proposal, commits and the leader reveal of the round
      // that the selection made, the leader being the round's first validator.
      s.toRevealing = async (txId) => {
        await s.activate(txId, 0);
        const round = await s.round(txId);
        const members = [...round.roundValidators].map((a) => V.indexOf(a));
        const leader = members[Number(round.leaderIndex)];
        await s.propose(txId, leader);
        for (const [index, w] of members.entries()) await s.commit(txId, w, index);
        await s.leaderReveal(txId, leader);
        return members;
      };
      // A round in which the first validator agrees with the leader and the others do not.
      s.toUndetermined = async (txId) => {
        const members = await s.toRevealing(txId);
        let r;
        for (const [index, w] of members.entries()) r = await s.reveal(txId, w, index, index === 0);
        assert.deepEqual(names(r), ['VoteRevealed', 'TransactionUndetermined']);
        return r;
      };
      // Submits an appeal and commits every vote of the appeal round; returns its members.
      s.appealToRevealing = async (txId) => {
        const r = await mined(main.connect(deployer).submitAppeal(txId));
        const started = main.interface.parseLog(r.logs.at(-1));
        assert.equal(started.name, 'AppealStarted');
        const members = [...started.args.validators].map((a) => V.indexOf(a));
        for (const [index, w] of members.entries()) await s.commit(txId, w, index);
        assert.equal((await data.getTransactionData(txId, 0)).status, BigInt(S.AppealRevealing));
        return members;
      };
      await body(s);
    } finally {
      provider.destroy();
      await chain.stop();
    }
  }

  // The window opens at the decision's block time, the stamp the node counts from holds the
  // same time, and a reader sees ReadyToFinalize exactly the accept time-out after it.
  async function expectWindowFrom(s, txId, decided, stampName, status) {
    const at = await s.blockTime(decided);
    assert.equal(Number((await s.idleness.getTimestamps(txId))[stampName]), at, stampName);
    assert.equal(await s.windowEnd(txId), at + 30);
    assert.equal(await s.statusAt(txId, at, 29), status);
    assert.equal(await s.statusAt(txId, at, 30), S.ReadyToFinalize);
  }

  test('a leader time-out stamps the proposal time and opens the window at it', CHAIN_TEST, async () => {
    await onFreshChain({}, async (s) => {
      await s.select([s.V[0]], s.V);
      const txId = await s.add(3, 0);
      await s.activate(txId, 0);
      await s.advanceTime(60);
      const r = await mined(s.main.connect((await s.provider.getSigner(2))).leaderIdleness(txId));
      assert.deepEqual(s.names(r), ['TransactionLeaderTimeout']);
      await expectWindowFrom(s, txId, r, 'proposed', S.LeaderTimeout);
    });
  });

  for (const phase of ['Revealing', 'AppealRevealing']) {
    test(`a ${phase} phase decided by processIdleness stamps the last vote with the decision time`, CHAIN_TEST, async () => {
      await onFreshChain({}, async (s) => {
        await s.select([s.V[0]], s.V);
        const txId = await s.add(3, 0);
        let expected;
        if (phase === 'Revealing') {
          const members = await s.toRevealing(txId);
          await s.reveal(txId, members[0], 0, true);
          expected = ['TransactionUndetermined', 'ProcessIdlenessAccepted'];
        } else {
          await s.toUndetermined(txId);
          await s.appealToRevealing(txId); // nobody reveals in the appeal
          expected = ['ProcessIdlenessAccepted'];
        }
        await s.advanceTime(60);
        const r = await s.processIdleness(txId);
        assert.deepEqual(s.names(r), expected);
        await expectWindowFrom(s, txId, r, 'lastVote', S.Undetermined);
      });
    });
  }

  test('a failed appeal of an Undetermined transaction leaves it Undetermined with a fresh window', CHAIN_TEST, async () => {
    await onFreshChain({ validators: 5 }, async (s) => {
      await s.select([s.V[0]], s.V);
      const txId = await s.add(2, 0); // the appeal round has unused validators of its own
      const first = await s.toUndetermined(txId);
      const members = await s.appealToRevealing(txId);
      await s.advanceTime(10); // within the first window
      let r;
      for (const [index, w] of members.entries()) r = await s.reveal(txId, w, index, true);
      assert.deepEqual(s.names(r), ['VoteRevealed']);
      assert.ok((await s.blockTime(r)) >= (await s.blockTime(first)) + 10);
      assert.equal((await s.data.getTransactionData(txId, 0)).status, BigInt(S.Undetermined));
      await expectWindowFrom(s, txId, r, 'lastVote', S.Undetermined);
      assert.equal(await s.data.getLatestAcceptedTxCount(recipient), 0n);
      await s.advanceTime(30);
      assert.deepEqual(s.names(await mined(s.main.finalizeTransaction(txId))), ['TransactionFinalized']);
    });
  });

  test('a successful appeal on three validators activates again and the new round is accepted and listed', CHAIN_TEST, async () => {
    await onFreshChain({ validators: 3 }, async (s) => {
      await s.select([s.V[0]], s.V);
      const txId = await s.add(3, 0);
      await s.toUndetermined(txId);
      const members = await s.appealToRevealing(txId);
      assert.deepEqual([...members].sort(), [0, 1, 2], 'the consumed validators serve the appeal');
      let r;
      for (const [index, w] of members.entries()) r = await s.reveal(txId, w, index, index === 0);
      // the state sync's successful appeal: the last VoteRevealed and TransactionActivated in one block
      assert.deepEqual(s.names(r), ['VoteRevealed', 'TransactionActivated']);
      const round = await s.round(txId);
      const again = [...round.roundValidators].map((a) => s.V.indexOf(a));
      assert.equal(again.length, 3);
      const leader = again[Number(round.leaderIndex)];
      await s.propose(txId, leader);
      for (const [index, w] of again.entries()) await s.commit(txId, w, index);
      await s.leaderReveal(txId, leader);
      for (const [index, w] of again.entries()) r = await s.reveal(txId, w, index, true);
      assert.deepEqual(s.names(r), ['VoteRevealed', 'TransactionAccepted']);
      assert.equal(await s.data.getLatestAcceptedTxCount(recipient), 1n);
      assert.equal((await s.data.getLatestAcceptedTransaction(recipient)).txId, txId);
      await expectWindowFrom(s, txId, r, 'lastVote', S.Accepted);
    });
  });

  test('a two-validator round on three validators is appealed to the third alone, whose disagreement starts the next round from all of them', CHAIN_TEST, async () => {
    await onFreshChain({ validators: 3 }, async (s) => {
      await s.select([s.V[0]], s.V);
      const txId = await s.add(2, 0);
      await s.toUndetermined(txId);
      const members = await s.appealToRevealing(txId);
      assert.deepEqual(members, [2], 'only the unused validator serves the appeal');
      let r;
      for (const [index, w] of members.entries()) r = await s.reveal(txId, w, index, false);
      // the appeal succeeded with every validator of the set consumed: the next round opens
      assert.deepEqual(s.names(r), ['VoteRevealed', 'TransactionActivated']);
      assert.equal((await s.idleness.getConsumedValidators(txId)).length, 3);
      const round = await s.round(txId);
      const again = [...round.roundValidators].map((a) => s.V.indexOf(a));
      assert.equal(again.length, 2);
      const leader = again[Number(round.leaderIndex)];
      await s.propose(txId, leader);
      for (const [index, w] of again.entries()) await s.commit(txId, w, index);
      await s.leaderReveal(txId, leader);
      for (const [index, w] of again.entries()) r = await s.reveal(txId, w, index, true);
      assert.deepEqual(s.names(r), ['VoteRevealed', 'TransactionAccepted']);
    });
  });

  test('successive idle activators are replaced by the activators of the next slots', CHAIN_TEST, async () => {
    await onFreshChain({}, async (s) => {
      const [V0, V1, V2] = s.V;
      await s.select([V0, V1, V2], s.V);
      const txId = await s.add(3, 0);
      const pending = (await s.idleness.getTimestamps(txId)).pending;
      for (const [from, to] of [[V0, V1], [V1, V2]]) {
        await s.advanceTime(60);
        const r = await s.processIdleness(txId);
        assert.deepEqual(s.names(r), ['NewTransaction', 'ActivatorReplaced', 'ProcessIdlenessAccepted']);
        const replaced = s.main.interface.parseLog(r.logs[1]);
        assert.deepEqual([replaced.args.oldActivator, replaced.args.newActivator], [from, to]);
        assert.equal((await s.idleness.getTimestamps(txId)).pending, pending, 'pending stays');
        // the new activator's slot has not passed yet
        await expectCustomError(s.provider, s.main.interface, {
          from: await (await s.provider.getSigner(1)).getAddress(), to: await s.main.getAddress(),
          data: s.main.interface.encodeFunctionData('processIdleness', [txId]),
        }, 'NoIdleValidator');
      }
      assert.deepEqual(s.names(await s.activate(txId, 2)), ['TransactionActivated']);
    });
  });

  test('strict mode accepts only the participant of the present slot', CHAIN_TEST, async (t) => {
    await onFreshChain({ validators: 5 }, async (s) => {
      const [V0, V1, V2, V3, V4] = s.V;
      await t.test('activation', async () => {
        await s.select([V0, V1, V2], s.V);
        const txId = await s.add(1, 0);
        await s.refused(1, 'activateTransaction', [txId, '0x'], 'CallerNotActivator');
        await s.advanceTime(60); // slot 1: the second activator
        await s.refused(0, 'activateTransaction', [txId, '0x'], 'CallerNotActivator');
        await s.refused(2, 'activateTransaction', [txId, '0x'], 'CallerNotActivator');
        const r = await s.activate(txId, 1);
        assert.deepEqual(s.names(r), ['ActivatorReplaced', 'TransactionActivated']);
      });
      await t.test('proposal', async () => {
        // the round is V0 (leading) and V1; in slot 1 the consumed validators other than the
        // idle leader are left out: V0 and V2 are eligible and the slot picks V2
        await s.select([V0], [V0, V1, V2], 0);
        const txId = await s.add(2, 0);
        await s.activate(txId, 0);
        let e = await s.refused(1, 'proposeReceipt', [txId, ZERO32, 1, '0x', '0x'], 'CallerNotLeader');
        assert.deepEqual([e.args.expected, e.args.actual], [V0, V1]);
        await s.advanceTime(60);
        e = await s.refused(0, 'proposeReceipt', [txId, ZERO32, 1, '0x', '0x'], 'CallerNotLeader');
        assert.deepEqual([e.args.expected, e.args.actual], [V2, V0]);
        await s.refused(1, 'proposeReceipt', [txId, ZERO32, 1, '0x', '0x'], 'CallerNotLeader');
        const r = await s.propose(txId, 2);
        assert.deepEqual(s.names(r), ['TransactionLeaderChanged', 'TransactionReceiptProposed']);
        assert.equal((await s.data.getTransactionData(txId, 0)).lastLeader, V2);
      });
      await t.test('commit of two idle validators', async () => {
        // the round is V0, V1, V2; V1 and V2 stay idle. In slot 2 the idle positions take the
        // picks among V1…V4 from position 2: V3 for position 1 and V4 for position 2, also
        // after V3's commit has changed the round.
        await s.select([V0], s.V, 0);
        const txId = await s.add(3, 0);
        await s.activate(txId, 0);
        await s.propose(txId, 0);
        await s.commit(txId, 0, 0);
        await s.refused(3, 'commitVote', [txId, voteHash(1), 1], 'InvalidValidator'); // slot 0: only V1
        await s.advanceTime(120);
        await s.refused(1, 'commitVote', [txId, voteHash(1), 1], 'InvalidValidator');
        await s.refused(4, 'commitVote', [txId, voteHash(1), 1], 'InvalidValidator');
        let r = await s.commit(txId, 3, 1);
        assert.deepEqual(s.names(r), ['ValidatorReplaced', 'VoteCommitted']);
        await s.refused(2, 'commitVote', [txId, voteHash(2), 2], 'InvalidValidator');
        r = await s.commit(txId, 4, 2);
        assert.deepEqual(s.names(r), ['ValidatorReplaced', 'VoteCommitted', 'AllVotesCommitted']);
        assert.deepEqual([...(await s.round(txId)).roundValidators], [V0, V3, V4]);
      });
      await t.test('a leader rotation starts the commit slots over', async () => {
        // the round is V0, V1, V2; in slot 1 of the first commit phase V3 replaces V1. V0 does
        // not reveal and V4 takes over; in slot 1 of the new commit phase the idle V2 is its
        // own replacement, whatever the first phase's slot 1 named.
        await s.select([V0], s.V, 0);
        const txId = await s.add(3, 1);
        await s.activate(txId, 0);
        await s.propose(txId, 0);
        await s.commit(txId, 0, 0);
        await s.commit(txId, 2, 2);
        await s.advanceTime(60);
        assert.deepEqual(s.names(await s.commit(txId, 3, 1)), ['ValidatorReplaced', 'VoteCommitted', 'AllVotesCommitted']);
        await s.advanceTime(60);
        const r = await mined(s.main.connect(await s.provider.getSigner(1)).leaderIdleness(txId));
        assert.equal(s.main.interface.parseLog(r.logs.at(-1)).args.newLeader, V4);
        await s.propose(txId, 4);
        await s.commit(txId, 4, 0);
        await s.commit(txId, 3, 1);
        await s.advanceTime(60);
        assert.deepEqual(s.names(await s.commit(txId, 2, 2)), ['VoteCommitted', 'AllVotesCommitted']);
      });
      await t.test('permissive mode lets any validator act after the first slot', async () => {
        await mined(s.main.standinSetStrictReplacements(false));
        await s.select([V0], s.V);
        const txId = await s.add(1, 0);
        await s.advanceTime(60);
        const r = await s.activate(txId, 4);
        assert.deepEqual(s.names(r), ['ActivatorReplaced', 'TransactionActivated']);
        await mined(s.main.standinSetStrictReplacements(true));
      });
    });
  });
});
