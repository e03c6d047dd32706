#pragma once
// The program's entry point: options, route table, forwarder, inspector, then exactly one mode.

namespace client {

int Main(int argc, char** argv);

}  // namespace client
