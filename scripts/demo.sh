#!/bin/sh
# The demo. Until the media engines exist it lists what was built and what
# the demo will run.
BUILD=${1:-build}
echo "Built the runtime library, host stand-ins and tests in $BUILD."
echo "The demo will start a transmitter and a receiver media engine, each in its own"
echo "network namespace (192.168.218.10 and .20), stream the synthetic input from one"
echo "to the other and show what the receiver displays. Those engines are not built yet."
