// qz_sysmng_TX / qz_sysmng_RX: the system manager, started without arguments.
#include "sysmanager/main/sysmng_main.h"

int main() { return qz_sysmng_main(); }
