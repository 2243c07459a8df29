// One of two files that check that nothing of one file reaches the next (see
// ./leftState.ts).
import { test } from "vitest";
import { startsFreshThenLeavesState } from "./leftState";

test("starts with nothing left by an earlier file, then leaves state behind", startsFreshThenLeavesState);
