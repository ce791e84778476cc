// SPDX-License-Identifier: UNLICENSED
pragma solidity 0.8.39;

import "./StandinBase.sol";

// Epochs, the active validator set, priming and bans. An epoch may advance once its
// minimum duration has passed and the epoch before it is finalized; an ended epoch is
// finalized as soon as none of its transactions is unfinished and no tribunal of it is
// pending (checked on every advance, on every finalization of a transaction and by
// epochFinalize).
contract TarnwellStaking is StandinBase {
    error EpochAdvanceNotReady();
    error EpochNotFinished();
    error OnlyTARN();
    error PendingTribunals(uint256 epoch);
    error ValidatorDoesNotExist();

    event EpochAdvance(uint256 epoch);
    event EpochFinalize(uint256 epoch);
    event SetEpochMinDuration(uint256 epochMinDuration);
    event SetEpochZeroMinDuration(uint256 epochZeroMinDuration);
    event SetEpochExtraMinDuration(uint256 epochExtraMinDuration);
    event ValidatorPrime(
        address validator, uint256 epoch, uint256 validatorRewards, uint256 delegatorRewards, uint256 feeRewards, uint256 feePenalties
    );
    event ValidatorBannedDeterministic(address validator);
    event ValidatorBannedIdleness(address validator, bytes32 txId, uint256 bannedAt, uint256 bannedUntil);
    event ValidatorBanRemoved(address validator);
    event AllValidatorBansRemoved();
    event ValidatorsRegistered(uint256 count);

    struct EpochRecord {
        uint256 start;
        uint256 end;
    }

    uint256 private currentEpoch;
    uint256 private finalizedEpoch;
    uint256 private minDuration = 3600;
    uint256 private zeroMinDuration = 3600;
    uint256 private extraMinDuration;
    EpochRecord[2] private records; // [even, odd]

    address[] private validators;
    mapping(address => bool) private registered;
    mapping(address => address) private operatorOf; // operator => validator
    mapping(address => uint256) private primed;
    mapping(address => ITarnwellStaking.BannedValidators) private bans;

    function _requireDeployer() internal view override {
        if (msg.sender != standinDeployer) revert OnlyTARN();
    }

    // --- epochs ---

    function epoch() external view faultable returns (uint256) {
        return currentEpoch;
    }

    function finalized() external view faultable returns (uint256) {
        return finalizedEpoch;
    }

    function epochMinDuration() external view faultable returns (uint256) {
        return minDuration;
    }

    function epochZeroMinDuration() external view faultable returns (uint256) {
        return zeroMinDuration;
    }

    function epochExtraMinDuration() external view faultable returns (uint256) {
        return extraMinDuration;
    }

    function canAdvance() public view faultable returns (bool) {
        uint256 duration = currentEpoch == 0 ? zeroMinDuration : minDuration;
        if (block.timestamp < _start(currentEpoch) + duration) return false;
        return currentEpoch == 0 || finalizedEpoch + 1 >= currentEpoch;
    }

    function epochAdvance() external faultable {
        if (!canAdvance()) revert EpochAdvanceNotReady();
        records[currentEpoch % 2].end = block.timestamp;
        currentEpoch++;
        records[currentEpoch % 2] = EpochRecord(block.timestamp, 0);
        emit EpochAdvance(currentEpoch);
        _finalizeReady();
    }

    function epochFinalize() external faultable {
        if (finalizedEpoch + 1 >= currentEpoch) revert EpochNotFinished();
        uint256 next = finalizedEpoch + 1;
        if (ITribunalAppealStandin(_peer("TribunalAppeal")).hasPendingTribunals(next)) revert PendingTribunals(next);
        if (!_finalizeReady()) revert EpochNotFinished();
    }

    // Finalizes what can be finalized and never reverts on an epoch that is not ready.
    function epochFinalizeImmediate() external faultable {
        _finalizeReady();
    }

    function _finalizeReady() private returns (bool any) {
        ITransactionManagerStandin tm = ITransactionManagerStandin(_peer("TransactionManager"));
        ITribunalAppealStandin tribunal = ITribunalAppealStandin(_peer("TribunalAppeal"));
        while (finalizedEpoch + 1 < currentEpoch) {
            uint256 next = finalizedEpoch + 1;
            if (tm.getNumOfUnfinishedTransactions(next) != 0 || tribunal.hasPendingTribunals(next)) break;
            finalizedEpoch = next;
            any = true;
            emit EpochFinalize(next);
        }
    }

    function epochEven() external view faultable returns (
        uint256 start, uint256 end, uint256 inflation, uint256 weight, uint256 weightDeposit, uint256 weightWithdrawal,
        uint256 vcount, uint256 claimed, uint256 stakeDeposit, uint256 stakeWithdrawal, uint256 slashed
    ) {
        EpochRecord memory r = records[0];
        if (r.start == 0) r.start = standinGenesisTime;
        return (r.start, r.end, 0, 0, 0, 0, validators.length, 0, 0, 0, 0);
    }

    function epochOdd() external view faultable returns (
        uint256 start, uint256 end, uint256 inflation, uint256 weight, uint256 weightDeposit, uint256 weightWithdrawal,
        uint256 vcount, uint256 claimed, uint256 stakeDeposit, uint256 stakeWithdrawal, uint256 slashed
    ) {
        EpochRecord memory r = records[1];
        return (r.start, r.end, 0, 0, 0, 0, validators.length, 0, 0, 0, 0);
    }

    function _start(uint256 e) private view returns (uint256) {
        uint256 s = records[e % 2].start;
        return s == 0 ? standinGenesisTime : s;
    }

    uint256 private standinGenesisTime = block.timestamp;

    function setEpochMinDuration(uint256 _epochMinDuration) external faultable onlyDeployer {
        minDuration = _epochMinDuration;
        emit SetEpochMinDuration(_epochMinDuration);
    }

    function setEpochZeroMinDuration(uint256 _epochZeroMinDuration) external faultable onlyDeployer {
        zeroMinDuration = _epochZeroMinDuration;
        emit SetEpochZeroMinDuration(_epochZeroMinDuration);
    }

    function setEpochExtraMinDuration(uint256 _epochExtraMinDuration) external faultable onlyDeployer {
        extraMinDuration = _epochExtraMinDuration;
        emit SetEpochExtraMinDuration(_epochExtraMinDuration);
    }

    // --- validators ---

    // Registers validator wallets; each wallet's operator is read from the wallet
    // (an address without a wallet, a ghost, has no operator).
    function adminRegisterValidators(address[] calldata validatorAddresses) external faultable onlyDeployer {
        for (uint256 i = 0; i < validatorAddresses.length; i++) {
            address v = validatorAddresses[i];
            if (registered[v]) continue;
            registered[v] = true;
            validators.push(v);
            (bool ok, bytes memory ret) = v.staticcall(abi.encodeWithSignature("operator()"));
            if (ok && ret.length == 32) {
                address op = abi.decode(ret, (address));
                if (op != address(0)) operatorOf[op] = v;
            }
        }
        emit ValidatorsRegistered(validatorAddresses.length);
    }

    // The registered validators that are not banned, in registration order.
    function activeValidators() public view faultable returns (address[] memory) {
        uint256 n = 0;
        address[] memory list = new address[](validators.length);
        for (uint256 i = 0; i < validators.length; i++) {
            if (!_banned(validators[i])) list[n++] = validators[i];
        }
        assembly {
            mstore(list, n)
        }
        return list;
    }

    function activeValidatorsCount() external view faultable returns (uint256) {
        return activeValidators().length;
    }

    function isValidator(address _validator) external view faultable returns (bool) {
        return registered[_validator];
    }

    function operatorsToValidators(address operator) external view faultable returns (address) {
        return operatorOf[operator];
    }

    function validatorView(address _validator) external view faultable returns (ITarnwellStaking.ValidatorView memory) {
        return _view(_validator);
    }

    function validatorViewPrimed(address _validator) external view faultable returns (ITarnwellStaking.ValidatorView memory) {
        return _view(_validator);
    }

    function _view(address v) private view returns (ITarnwellStaking.ValidatorView memory w) {
        w.eBanned = bans[v].untilEpochBanned;
        w.ePrimed = primed[v];
        w.live = registered[v] && !_banned(v);
    }

    function validatorPrime(address _validator) external faultable {
        if (!registered[_validator]) revert ValidatorDoesNotExist();
        primed[_validator] = currentEpoch;
        emit ValidatorPrime(_validator, currentEpoch, 0, 0, 0, 0);
    }

    // --- bans ---

    function validatorBanned(address _validator) external view faultable returns (ITarnwellStaking.BannedValidators memory) {
        ITarnwellStaking.BannedValidators memory b = bans[_validator];
        b.validator = _validator;
        return b;
    }

    function isValidatorBanned(address _validator) external view faultable returns (bool) {
        return _banned(_validator);
    }

    function _banned(address v) private view returns (bool) {
        ITarnwellStaking.BannedValidators storage b = bans[v];
        return b.permanentlyBanned || b.untilEpochBanned > currentEpoch;
    }

    function validatorBanDeterministic(address _validator) external faultable onlyDeployer {
        bans[_validator] = ITarnwellStaking.BannedValidators(_validator, 0, true);
        emit ValidatorBannedDeterministic(_validator);
    }

    function idlenessBan(address _validator, uint256 _at, uint256 _until, bytes32 _txId) external faultable onlyDeployer {
        bans[_validator] = ITarnwellStaking.BannedValidators(_validator, _until, false);
        emit ValidatorBannedIdleness(_validator, _txId, _at, _until);
    }

    function removeValidatorBan(address _validator) external faultable onlyDeployer {
        delete bans[_validator];
        emit ValidatorBanRemoved(_validator);
    }

    function removeAllValidatorBans() external faultable onlyDeployer {
        for (uint256 i = 0; i < validators.length; i++) {
            delete bans[validators[i]];
        }
        emit AllValidatorBansRemoved();
    }
}
