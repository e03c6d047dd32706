/*
 * Hands the process arguments to client::Main and returns its exit status.
 */
#include "client/startup.h"

int main(int argc, char** argv) { return client::Main(argc, argv); }
