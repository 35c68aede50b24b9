// Interim stand-in until the Linux host lands.
