// The bench library: see include/corva/sim/.
