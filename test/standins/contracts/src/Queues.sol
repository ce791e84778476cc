// SPDX-License-Identifier: UNLICENSED
pragma solidity 0.8.39;

import "./StandinBase.sol";

// Per-recipient queue heads: the pending head is the next transaction to activate, the
// finalized head the next transaction to finalize; both follow the issue order.
contract Queues is StandinOwnable {
    function getPendingHeadTxId(address recipient) external view faultable returns (bytes32) {
        StandinRecipientQueue memory q = _main().standinRecipientQueue(recipient);
        return q.pendingHead < q.txIds.length ? q.txIds[q.pendingHead] : bytes32(0);
    }

    function getFinalizedHeadTxId(address recipient) external view faultable returns (bytes32) {
        StandinRecipientQueue memory q = _main().standinRecipientQueue(recipient);
        return q.finalizedHead < q.txIds.length ? q.txIds[q.finalizedHead] : bytes32(0);
    }

    function isAtPendingQueueHead(address recipient, bytes32 txId) external view faultable returns (bool) {
        StandinRecipientQueue memory q = _main().standinRecipientQueue(recipient);
        return txId != bytes32(0) && q.pendingHead < q.txIds.length && q.txIds[q.pendingHead] == txId;
    }

    function isAtFinalizedQueueHead(address recipient, bytes32 txId) external view faultable returns (bool) {
        StandinRecipientQueue memory q = _main().standinRecipientQueue(recipient);
        return txId != bytes32(0) && q.finalizedHead < q.txIds.length && q.txIds[q.finalizedHead] == txId;
    }
}
