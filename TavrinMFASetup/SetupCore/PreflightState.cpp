/*
 * Draws two answers from the flags: a preferences file alone is an update, yet recommends
 * continueInstall.
 */
#include "PreflightState.h"

RecommendedAction PreflightState::recommendedAction() const {
  return hasCurrentBundle || hasMechanismInstalled ? RecommendedAction::cleanReinstall
                                                   : RecommendedAction::continueInstall;
}

bool PreflightState::isUpdate() const { return hasCurrentBundle || hasUserPreferences || hasMechanismInstalled; }
