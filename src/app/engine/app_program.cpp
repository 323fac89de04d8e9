// qz_app_TX / qz_app_RX: the media engine, started without arguments.
#include "app/engine/app_main.h"

int main() { return qz_app_main(); }
