// SPDX-License-Identifier: UNLICENSED
pragma solidity 0.8.39;

import "./ConsensusMainState.sol";

// Members of consensus main that run in main's storage through its fallback (a delegatecall),
// called at main's address with this contract's ABI. Registered in the address manager as
// "ConsensusMainBulk"; its own storage is never used.
contract ConsensusMainBulk is ConsensusMainState {
    error InvalidRecipient();
    error TransactionNotAtPendingQueueHead();

    event CreatedTransaction(bytes32 indexed txId, uint256 txSlot);
    event TransactionAccepted(bytes32 indexed txId);

    constructor() {}

    // Records an accepted transaction in one call (deployer only): created in this block,
    // activated in the block before and accepted in this one (the activation range is
    // [previous block, previous block, this block]), with a receipt hash and one round of one
    // validator, the caller, that leads and agrees, `_resultCode` as the leader's result and
    // `_eqBlocksOutputs` as the leader's data. It joins its recipient's queue at the next slot
    // (slot 0 deploys), so the recipient must have no pending transaction; it counts as the
    // recipient's latest accepted one and finalizes like a voted one once the appeal window
    // has passed. Emits CreatedTransaction and TransactionAccepted.
    // As on the real chain, a transaction is accepted after the block it was activated in (its
    // leader runs it only once its node has synced that block); here it is also activated after
    // its recipient's previous acceptance, so its run reads the recipient's state with that
    // acceptance. A recipient whose last bulk acceptance is in this block therefore takes no
    // other one here (it reverts TransactionNotAtPendingQueueHead): two of its transactions
    // accepted and activated in one block would each find the other as the latest accepted
    // transaction of the recipient before them.
    function standinAcceptTransaction(
        address _sender,
        address _recipient,
        bytes calldata _calldata,
        uint8 _resultCode,
        bytes calldata _eqBlocksOutputs
    ) external onlyDeployer returns (bytes32 id) {
        if (_recipient == address(0)) revert InvalidRecipient();
        StandinRecipientQueue storage q = queues[_recipient];
        if (q.pendingHead != q.txIds.length || bulkAcceptedAt[_recipient] == block.number) {
            revert TransactionNotAtPendingQueueHead();
        }
        bulkAcceptedAt[_recipient] = block.number;
        id = keccak256(abi.encode(address(this), block.chainid, _sender, _recipient, ++nonce));
        ITransactions.Transaction storage t = txs[id];
        t.id = id;
        t.previousStatus = TxStatus.Revealing;
        t.status = TxStatus.Accepted;
        t.result = TxResult.MajorityAgree;
        t.txExecutionResult = _resultCode;
        t.txOrigin = tx.origin;
        t.sender = _sender;
        t.recipient = _recipient;
        t.activator = msg.sender;
        t.txSlot = q.txIds.length;
        t.numOfInitialValidators = 1;
        t.epoch = _staking().epoch();
        t.txCalldata = _calldata;
        t.eqBlocksOutputs = _eqBlocksOutputs;
        // A receipt hash of its own: an accepted transaction always has one (the node takes a
        // zero hash for a transaction without effect).
        t.txExecutionHash = keccak256(abi.encode(id, _resultCode, _eqBlocksOutputs));
        t.readStateBlockRanges.push(ITransactions.ReadStateBlockRange(block.number - 1, block.number - 1, block.number));
        q.txIds.push(id);
        q.pendingHead = q.txIds.length;
        epochTxs[t.epoch].push(id);

        ITransactions.RoundData storage r = rounds[id].push();
        r.votesCommitted = 1;
        r.votesRevealed = 1;
        r.result = TxResult.MajorityAgree;
        r.roundValidators.push(msg.sender);
        r.validatorVotes.push(_resultCode);
        r.validatorVotesHash.push(bytes32(0));
        r.validatorResultHash.push(bytes32(0));
        revealed[id][0][0] = true;

        StandinTxExtra storage x = extras[id];
        x.lastLeader = msg.sender;
        x.everAccepted = true;
        x.windowStart = block.timestamp;

        IIdlenessStandin idleness = _idleness();
        idleness.setTimestamp(id, TimestampType.Created, block.timestamp);
        idleness.setTimestamp(id, TimestampType.Pending, block.timestamp);
        idleness.setTimestamp(id, TimestampType.Activated, block.timestamp);
        idleness.setTimestamp(id, TimestampType.LastVote, block.timestamp);
        emit CreatedTransaction(id, t.txSlot);
        emit TransactionAccepted(id);
    }
}
