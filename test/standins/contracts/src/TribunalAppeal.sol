// SPDX-License-Identifier: UNLICENSED
pragma solidity 0.8.39;

import "./StandinBase.sol";

// Tribunals are not modelled: the deployer marks the epochs that have pending tribunals.
contract TribunalAppeal is StandinOwnable {
    mapping(uint256 => bool) private pending;

    function hasPendingTribunals(uint256 _epoch) external view faultable returns (bool) {
        return pending[_epoch];
    }

    function standinSetPendingTribunals(uint256 epoch, bool hasPending) external onlyDeployer {
        pending[epoch] = hasPending;
    }
}
