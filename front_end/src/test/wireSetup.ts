import { afterAll, afterEach } from "vitest";
import { takeDepartures, writeKeptCalls } from "./wire";

// A test whose fakes answered in a form the back end never produces fails,
// and the calls the file made are kept for the back end's reader check.
afterEach(() => {
  const found = takeDepartures();
  if (found.length > 0) {
    throw new Error(`fakes of the back end departed from its recorded forms (tests/wire):\n${[...new Set(found)].join("\n")}`);
  }
});

afterAll(() => {
  writeKeptCalls();
});
