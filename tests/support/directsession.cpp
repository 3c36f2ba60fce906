/*
 * Drives the core's QPEX calls directly, enabling each tracked output, then calling QPEXStart
 * last.
 */
#include "directsession.h"

#include "QPEX.h"

namespace kvtest {

void startTrackOutputs() {
    QPEXSetNonStrictMode(false);
    QPEXInitEyeDistance();
    QPEXInitHeadMovement();
    QPEXInitHeadCenter();
    QPEXInitBlink();
    QPEXsetNote(false);
    QPEXStart();
}

}  // namespace kvtest
