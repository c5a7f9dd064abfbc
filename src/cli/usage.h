// The fixed texts of the front end: version banner, usage, restart notices.
#pragma once

namespace keldra {

void printVersionBanner();
void printUsage();
void printAgentRestartNotice();
void printServerRestartNotice();

}  // namespace keldra
