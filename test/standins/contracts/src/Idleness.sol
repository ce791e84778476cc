// SPDX-License-Identifier: UNLICENSED
pragma solidity 0.8.39;

import "./StandinBase.sol";

// Step time-outs, per-transaction step timestamps, consumed validators and the
// participant selection. The selection is scripted: the deployer names the
// candidates in order (ghost validators that no node runs included); without a
// script the staking contract's active validators are the candidates.
contract Idleness is StandinOwnable {
    error InvalidSender();
    error InvalidTimestampType();
    error ValidatorSelectionFailed();

    event TimeoutsSet(uint256 activate, uint256 propose, uint256 commit, uint256 reveal, uint256 accept, uint256 leaderReveal);
    event TransactionLeaderChanged(bytes32 indexed txId, address indexed oldLeader, address indexed newLeader);

    IIdleness.Timeouts private currentTimeouts = IIdleness.Timeouts(30, 30, 30, 30, 30, 30);
    mapping(bytes32 => IIdleness.Timestamps) private stamps;
    mapping(bytes32 => address[]) private consumed;
    mapping(bytes32 => uint256) private recomputations;
    uint256 private hangingMultiple;
    uint256 private strikes = 3;
    uint256 public dummyCounter;
    uint256 private strikeResets;

    // Scripted candidates: index 0 for unweighted picks (activators), 1 for weighted
    // picks (leaders and validators).
    address[][2] private candidates;
    uint256[2] private leaderIndex;

    modifier onlyMain() {
        if (msg.sender != address(_main())) revert InvalidSender();
        _;
    }

    function getTimeouts() external view faultable returns (IIdleness.Timeouts memory) {
        return currentTimeouts;
    }

    function timeouts()
        external
        view
        faultable
        returns (uint256 activate, uint256 propose, uint256 commit, uint256 reveal, uint256 accept, uint256 leaderReveal)
    {
        IIdleness.Timeouts memory t = currentTimeouts;
        return (t.activate, t.propose, t.commit, t.reveal, t.accept, t.leaderReveal);
    }

    function setTimeouts(
        uint256 _activate,
        uint256 _propose,
        uint256 _commit,
        uint256 _reveal,
        uint256 _accept,
        uint256 _leaderReveal
    ) external faultable onlyDeployer {
        currentTimeouts = IIdleness.Timeouts(_activate, _propose, _commit, _reveal, _accept, _leaderReveal);
        emit TimeoutsSet(_activate, _propose, _commit, _reveal, _accept, _leaderReveal);
    }

    function getTimestamps(bytes32 _txId) external view faultable returns (IIdleness.Timestamps memory) {
        return stamps[_txId];
    }

    // The ABI leaves the transaction id unnamed.
    function timestamps(bytes32)
        external
        view
        faultable
        returns (
            uint256 created,
            uint256 pending,
            uint256 activated,
            uint256 proposed,
            uint256 committed,
            uint256 lastVote,
            uint256 appealSubmitted,
            uint256 leaderRevealed
        )
    {
        IIdleness.Timestamps memory t = stamps[abi.decode(msg.data[4:], (bytes32))];
        return (t.created, t.pending, t.activated, t.proposed, t.committed, t.lastVote, t.appealSubmitted, t.leaderRevealed);
    }

    function setTimestamp(bytes32 _txId, uint8 _type, uint256 _timestamp) external onlyMain {
        IIdleness.Timestamps storage t = stamps[_txId];
        if (_type == TimestampType.Created) t.created = _timestamp;
        else if (_type == TimestampType.Pending) t.pending = _timestamp;
        else if (_type == TimestampType.Activated) t.activated = _timestamp;
        else if (_type == TimestampType.Proposed) t.proposed = _timestamp;
        else if (_type == TimestampType.Committed) t.committed = _timestamp;
        else if (_type == TimestampType.LastVote) t.lastVote = _timestamp;
        else if (_type == TimestampType.AppealSubmitted) t.appealSubmitted = _timestamp;
        else if (_type == TimestampType.LeaderRevealed) t.leaderRevealed = _timestamp;
        else revert InvalidTimestampType();
    }

    function getConsumedValidators(bytes32 _txId) external view faultable returns (address[] memory) {
        return consumed[_txId];
    }

    // The ABI leaves both inputs unnamed.
    function consumedValidators(bytes32, uint256) external view faultable returns (address) {
        (bytes32 txId, uint256 index) = abi.decode(msg.data[4:], (bytes32, uint256));
        return consumed[txId][index];
    }

    function addToConsumedValidators(bytes32 _txId, address _validator) external onlyMain {
        address[] storage list = consumed[_txId];
        for (uint256 i = 0; i < list.length; i++) {
            if (list[i] == _validator) return;
        }
        list.push(_validator);
    }

    // Picks `_numberOfValidators` candidates that are not consumed, starting at position
    // `_slots` of the candidate list and wrapping around; `leader` is the scripted leader
    // position, reduced into the picked list. Reverts with ValidatorSelectionFailed when no
    // candidate is left. The seed, the created timestamp and the epoch do not change the pick.
    function getNextValidators(
        bytes32 _randomSeed,
        uint256 _slots,
        uint256 _numberOfValidators,
        bool _isWeighted,
        uint256 _txCreatedTimestamp,
        address[] calldata _consumedValidators,
        uint256 _epoch
    ) external view faultable returns (uint256 leader, address[] memory validators, address[] memory penalized) {
        (_randomSeed, _txCreatedTimestamp, _epoch);
        (leader, validators) = _select(_slots, _numberOfValidators, _isWeighted, _consumedValidators);
        if (validators.length == 0) revert ValidatorSelectionFailed();
        penalized = new address[](0);
    }

    // The pick of getNextValidators with the transaction's consumed validators, except
    // those in `except`, left out; an empty list when no candidate is left. Consensus main
    // checks replacements with it.
    function standinNextValidators(bytes32 txId, uint256 slots, uint256 count, bool weighted, address[] calldata except)
        external
        view
        returns (uint256 leader, address[] memory validators)
    {
        address[] storage used = consumed[txId];
        address[] memory left = new address[](used.length);
        uint256 n = 0;
        for (uint256 i = 0; i < used.length; i++) {
            if (!_contains(except, used[i])) left[n++] = used[i];
        }
        assembly {
            mstore(left, n)
        }
        return _select(slots, count, weighted, left);
    }

    function hangingTransactionMultiple() external view faultable returns (uint256) {
        return hangingMultiple;
    }

    function setHangingTransactionMultiple(uint256 _hangingTransactionMultiple) external faultable onlyDeployer {
        hangingMultiple = _hangingTransactionMultiple;
    }

    function strikesMax() external view faultable returns (uint256) {
        return strikes;
    }

    function setStrikesMax(uint256 _strikesMax) external faultable onlyDeployer {
        strikes = _strikesMax;
    }

    // Strikes are not modelled; the call only counts the validators reset.
    function resetStrikesForValidators(address[] calldata _validators) external faultable onlyDeployer {
        strikeResets += _validators.length;
    }

    // The ABI leaves the transaction id unnamed.
    function idlenessRecomputationCounter(bytes32) external view faultable returns (uint256) {
        return recomputations[abi.decode(msg.data[4:], (bytes32))];
    }

    // Anyone may bump the counter: its only purpose is to make the chain seal a block.
    function setDummyCounter() external faultable {
        dummyCounter++;
    }

    function standinLeaderChanged(bytes32 txId, address oldLeader, address newLeader) external onlyMain {
        emit TransactionLeaderChanged(txId, oldLeader, newLeader);
    }

    // Scripts the selection: `weighted` false for activators, true for leaders and
    // validators; an empty list falls back to the active validators.
    function standinSetSelection(bool weighted, address[] calldata list, uint256 leader) external onlyDeployer {
        uint256 role = weighted ? 1 : 0;
        candidates[role] = list;
        leaderIndex[role] = leader;
    }

    function standinSetRecomputationCounter(bytes32 txId, uint256 value) external onlyDeployer {
        recomputations[txId] = value;
    }

    function _select(uint256 slots, uint256 wanted, bool weighted, address[] memory used)
        private
        view
        returns (uint256 leader, address[] memory validators)
    {
        uint256 role = weighted ? 1 : 0;
        address[] memory pool = candidates[role];
        if (pool.length == 0) pool = _staking().activeValidators();
        address[] memory eligible = new address[](pool.length);
        uint256 count = 0;
        for (uint256 i = 0; i < pool.length; i++) {
            if (!_contains(used, pool[i])) eligible[count++] = pool[i];
        }
        if (count == 0 || wanted == 0) return (0, validators);
        uint256 n = wanted < count ? wanted : count;
        validators = new address[](n);
        for (uint256 i = 0; i < n; i++) {
            validators[i] = eligible[(slots + i) % count];
        }
        leader = leaderIndex[role] % n;
    }

    function _contains(address[] memory list, address a) private pure returns (bool) {
        for (uint256 i = 0; i < list.length; i++) {
            if (list[i] == a) return true;
        }
        return false;
    }
}
