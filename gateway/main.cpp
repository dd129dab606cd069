/*
 * Passes the command line to the gateway's entry point and returns its exit code.
 */
#include "app/gateway_main.h"

int main(int argc, char** argv) { return gw::gateway_main(argc, argv); }
