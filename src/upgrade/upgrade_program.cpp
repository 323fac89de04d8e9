// qz_upgrade_TX / qz_upgrade_RX: the upgrade service and supervisor, started
// without arguments by the unit's start-up scripts.
#include "upgrade/qz_upgrade.h"

int main() { return qz_upgrade_main(); }
