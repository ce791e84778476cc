// SPDX-License-Identifier: UNLICENSED
pragma solidity 0.8.39;

import "./StandinBase.sol";

// Stored transaction records and the unfinished transactions of each epoch (those not
// yet finalized or canceled).
contract TransactionManager is StandinOwnable {
    constructor() {}

    function getTransaction(bytes32 txId) external view faultable returns (ITransactions.Transaction memory) {
        (ITransactions.Transaction memory t,,,) = _main().standinTransaction(txId);
        return t;
    }

    function exists(bytes32 txId) external view faultable returns (bool) {
        (uint8 status,) = _main().standinStatus(txId);
        return status != TxStatus.Uninitialized;
    }

    function getStatus(bytes32 txId) external view faultable returns (uint8) {
        (uint8 status,) = _main().standinStatus(txId);
        return status;
    }

    function getUnfinishedTransactions(uint256 epoch) external view faultable returns (bytes32[] memory) {
        return _unfinished(epoch);
    }

    function getNumOfUnfinishedTransactions(uint256 _epoch) external view faultable returns (uint256) {
        return _unfinished(_epoch).length;
    }

    function getUnfinishedTransactionsCount(uint256 epoch) external view faultable returns (uint256) {
        return _unfinished(epoch).length;
    }

    function _unfinished(uint256 epoch) private view returns (bytes32[] memory ids) {
        IConsensusMainStandin main = _main();
        bytes32[] memory all = main.standinEpochTransactions(epoch);
        ids = new bytes32[](all.length);
        uint256 n = 0;
        for (uint256 i = 0; i < all.length; i++) {
            (uint8 status,) = main.standinStatus(all[i]);
            if (status != TxStatus.Finalized && status != TxStatus.Canceled) ids[n++] = all[i];
        }
        assembly {
            mstore(ids, n)
        }
    }
}
