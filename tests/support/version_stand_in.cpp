// A program that does nothing but carry a version note, built once as the
// project's version and once as the next release: the local road's check
// of its newer release's package reads the note of each.
int main() { return 0; }
