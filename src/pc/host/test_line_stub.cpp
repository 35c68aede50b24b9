// Interim stand-in until the in-process NC lands.
