// SPDX-License-Identifier: UNLICENSED
pragma solidity 0.8.39;

import "./StandinBase.sol";

// The read side of the consensus state, computed from consensus main's records.
contract ConsensusData is StandinOwnable {
    struct TransactionData {
        uint256 currentTimestamp;
        address sender;
        address recipient;
        uint256 initialRotations;
        uint256 txSlot;
        uint256 createdTimestamp;
        uint256 lastVoteTimestamp;
        bytes32 randomSeed;
        uint8 result;
        bytes32 txExecutionHash;
        bytes txCalldata;
        bytes eqBlocksOutputs;
        IMessages.SubmittedMessage[] messages;
        uint8 queueType;
        uint256 queuePosition;
        address activator;
        address lastLeader;
        uint8 status;
        bytes32 txId;
        ITransactions.ReadStateBlockRange readStateBlockRange;
        uint256 numOfRounds;
        ITransactions.RoundData lastRound;
        address[] consumedValidators;
    }

    function getTransactionData(bytes32 _txId, uint256 _timestamp) external view faultable returns (TransactionData memory) {
        return _data(_txId, _timestamp);
    }

    function getTransactionAllData(bytes32 _txId)
        external
        view
        faultable
        returns (ITransactions.Transaction memory transaction, ITransactions.RoundData[] memory roundsData)
    {
        (transaction, roundsData,,) = _main().standinTransaction(_txId);
    }

    // The status as of the given time: a transaction whose appeal window has ended by
    // then reads ReadyToFinalize.
    function getTransactionStatus(bytes32 _txId, uint256 _timestamp) external view faultable returns (uint8) {
        (uint8 status, uint256 windowStart) = _main().standinStatus(_txId);
        return _statusAt(status, windowStart, _timestamp, _acceptTimeout());
    }

    function getValidatorsForLastRound(bytes32 _txId) external view faultable returns (address[] memory validators) {
        (, ITransactions.RoundData[] memory rs,,) = _main().standinTransaction(_txId);
        if (rs.length == 0) return validators;
        return rs[rs.length - 1].roundValidators;
    }

    // Whether the transaction can be finalized at the given time (its appeal window is over
    // and it heads its recipient's finalization queue), the time its window ends, and the
    // seconds left until then.
    function canFinalize(bytes32 _txId, uint256 _currentTimestamp) external view faultable returns (bool, uint256, uint256) {
        IConsensusMainStandin main = _main();
        (ITransactions.Transaction memory t,,, StandinTxExtra memory x) = main.standinTransaction(_txId);
        if (!TxStatus.finalizable(t.status)) return (false, 0, 0);
        uint256 windowEnd = x.windowStart + _acceptTimeout();
        uint256 left = _currentTimestamp >= windowEnd ? 0 : windowEnd - _currentTimestamp;
        StandinRecipientQueue memory q = main.standinRecipientQueue(t.recipient);
        bool atHead = q.finalizedHead < q.txIds.length && q.txIds[q.finalizedHead] == _txId;
        return (left == 0 && atHead, windowEnd, left);
    }

    function getLatestAcceptedTransaction(address recipient) external view faultable returns (TransactionData memory inputData) {
        return _latest(recipient, true);
    }

    function getLatestAcceptedTransactions(address recipient, uint256 startIndex, uint256 pageSize)
        external
        view
        faultable
        returns (TransactionData[] memory)
    {
        return _page(_list(recipient, true), startIndex, pageSize);
    }

    function getLatestAcceptedTxCount(address recipient) external view faultable returns (uint256) {
        return _list(recipient, true).length;
    }

    function getLatestFinalizedTransaction(address recipient) external view faultable returns (TransactionData memory inputData) {
        return _latest(recipient, false);
    }

    function getLatestFinalizedTransactions(address recipient, uint256 startIndex, uint256 pageSize)
        external
        view
        faultable
        returns (TransactionData[] memory)
    {
        return _page(_list(recipient, false), startIndex, pageSize);
    }

    function getLatestFinalizedTxCount(address recipient) external view faultable returns (uint256) {
        return _list(recipient, false).length;
    }

    function _latest(address recipient, bool accepted) private view returns (TransactionData memory d) {
        bytes32[] memory ids = _list(recipient, accepted);
        if (ids.length > 0) d = _data(ids[ids.length - 1], block.timestamp);
    }

    function _acceptTimeout() private view returns (uint256) {
        return _idleness().getTimeouts().accept;
    }

    function _statusAt(uint8 status, uint256 windowStart, uint256 timestamp, uint256 accept) private pure returns (uint8) {
        if (TxStatus.finalizable(status) && timestamp >= windowStart + accept) return TxStatus.ReadyToFinalize;
        return status;
    }

    // The recipient's transactions that were accepted (or finalized), in issue order.
    function _list(address recipient, bool accepted) private view returns (bytes32[] memory ids) {
        IConsensusMainStandin main = _main();
        bytes32[] memory all = main.standinRecipientQueue(recipient).txIds;
        ids = new bytes32[](all.length);
        uint256 n = 0;
        for (uint256 i = 0; i < all.length; i++) {
            (uint8 status,) = main.standinStatus(all[i]);
            bool keep;
            if (accepted) {
                (,,, StandinTxExtra memory x) = main.standinTransaction(all[i]);
                keep = x.everAccepted;
            } else {
                keep = status == TxStatus.Finalized;
            }
            if (keep) ids[n++] = all[i];
        }
        assembly {
            mstore(ids, n)
        }
    }

    function _page(bytes32[] memory ids, uint256 start, uint256 size) private view returns (TransactionData[] memory page) {
        if (start >= ids.length) return page;
        uint256 end = start + size > ids.length ? ids.length : start + size;
        page = new TransactionData[](end - start);
        for (uint256 i = start; i < end; i++) {
            page[i - start] = _data(ids[i], block.timestamp);
        }
    }

    function _data(bytes32 id, uint256 timestamp) private view returns (TransactionData memory d) {
        (
            ITransactions.Transaction memory t,
            ITransactions.RoundData[] memory rs,
            IMessages.SubmittedMessage[] memory msgs,
            StandinTxExtra memory x
        ) = _main().standinTransaction(id);
        if (t.status == TxStatus.Uninitialized) return d;
        IIdlenessStandin idleness = _idleness();
        IIdleness.Timestamps memory ts = idleness.getTimestamps(id);
        d.currentTimestamp = timestamp;
        d.sender = t.sender;
        d.recipient = t.recipient;
        d.initialRotations = t.initialRotations;
        d.txSlot = t.txSlot;
        d.createdTimestamp = ts.created;
        d.lastVoteTimestamp = ts.lastVote;
        d.randomSeed = t.randomSeed;
        d.result = t.result;
        d.txExecutionHash = t.txExecutionHash;
        d.txCalldata = t.txCalldata;
        d.eqBlocksOutputs = t.eqBlocksOutputs;
        d.messages = msgs;
        d.status = _statusAt(t.status, x.windowStart, timestamp, idleness.getTimeouts().accept);
        d.queueType = _queueType(t.status);
        d.queuePosition = t.txSlot;
        d.activator = t.activator;
        d.lastLeader = x.lastLeader;
        d.txId = id;
        if (t.readStateBlockRanges.length > 0) d.readStateBlockRange = t.readStateBlockRanges[t.readStateBlockRanges.length - 1];
        d.numOfRounds = rs.length;
        if (rs.length > 0) d.lastRound = rs[rs.length - 1];
        d.consumedValidators = idleness.getConsumedValidators(id);
    }

    function _queueType(uint8 status) private pure returns (uint8) {
        if (status == TxStatus.Pending) return QueueType.Pending;
        if (status == TxStatus.Accepted) return QueueType.Accepted;
        if (status == TxStatus.Undetermined) return QueueType.Undetermined;
        if (status == TxStatus.Finalized) return QueueType.Finalized;
        return QueueType.None;
    }
}
