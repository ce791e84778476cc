// SPDX-License-Identifier: UNLICENSED
pragma solidity 0.8.39;

import "./StandinBase.sol";

// The storage of consensus main, shared with the members that run in that storage through
// main's fallback (ConsensusMainBulk): one declaration, so both lay it out alike.
abstract contract ConsensusMainState is StandinOwnable {
    mapping(bytes32 => ITransactions.Transaction) internal txs;
    mapping(bytes32 => ITransactions.RoundData[]) internal rounds;
    mapping(bytes32 => IMessages.SubmittedMessage[]) internal messages;
    mapping(bytes32 => StandinTxExtra) internal extras;
    mapping(bytes32 => mapping(uint256 => mapping(uint256 => bool))) internal revealed; // tx, round, index
    mapping(address => StandinRecipientQueue) internal queues;
    mapping(uint256 => bytes32[]) internal epochTxs;
    mapping(bytes32 => mapping(uint256 => mapping(uint256 => address[]))) internal commitReplacements; // tx, commit phase start, slot
    uint256 internal nonce;
    bool internal checkProofs = true;
    bool internal strictReplacements = true;
    mapping(address => uint256) internal bulkAcceptedAt; // recipient -> block of its last bulk acceptance
}
