#pragma once

// The whole start-up of orvane-sign-app; main() only calls this.
int runOrvaneSignApp(int argc, char *argv[]);
