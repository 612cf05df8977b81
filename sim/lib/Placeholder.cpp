// Simulated handhelds live in this folder.
