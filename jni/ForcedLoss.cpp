// ForcedLoss: the request flag's one definition.
#include "ForcedLoss.h"

std::atomic<bool> forceLossRequested{false};
