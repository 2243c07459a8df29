import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { lazyModule, lazyView } from "./lazyModule";

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

const Field = ({ label }: { label: string }) => {
  const [value, setValue] = useState("");
  return <input data-testid="field" aria-label={label} value={value} onChange={(e) => setValue(e.target.value)} />;
};

describe("a part of the page loaded when first needed", () => {
  it("loads once, shows the part once loaded, and renders it at once afterwards", async () => {
    const load = deferred<{ Field: typeof Field }>();
    const importer = vi.fn(() => load.promise);
    const part = lazyModule(importer);
    const View = lazyView(part, (m) => m.Field);
    const { rerender, unmount } = render(<View label="a" />);
    expect(screen.queryByTestId("field")).toBeNull();
    expect(part.loaded()).toBe(false);
    load.resolve({ Field });
    expect((await screen.findByTestId("field")).getAttribute("aria-label")).toBe("a");
    // The same field (its state kept) on later renders; no second load.
    const field = screen.getByTestId("field") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "typed" } });
    rerender(<View label="b" />);
    expect(screen.getByTestId("field")).toBe(field);
    expect(field.value).toBe("typed");
    unmount();
    // Shown again: there at once, without waiting.
    render(<View label="c" />);
    expect(screen.getByTestId("field").getAttribute("aria-label")).toBe("c");
    expect(importer).toHaveBeenCalledTimes(1);
  });

  it("a load started beforehand leaves nothing to wait for", async () => {
    const part = lazyModule(() => Promise.resolve({ Field }));
    await part.load();
    const View = lazyView(part, (m) => m.Field);
    render(<View label="x" />);
    expect(screen.getByTestId("field")).toBeTruthy();
  });

  it("a failed load shows nothing, leaves the rest of the page, and is tried again", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    let attempt = 0;
    const part = lazyModule(() => (++attempt === 1 ? Promise.reject(new Error("gone")) : Promise.resolve({ Field })));
    const View = lazyView(part, (m) => m.Field);
    const first = render(
      <div>
        <span data-testid="rest">rest</span>
        <View label="x" />
      </div>,
    );
    await waitFor(() => expect(error).toHaveBeenCalled());
    expect(screen.getByTestId("rest")).toBeTruthy();
    expect(screen.queryByTestId("field")).toBeNull();
    first.unmount();
    render(<View label="y" />);
    await screen.findByTestId("field");
    expect(attempt).toBe(2);
  });

  it("an error of the loaded part itself is not hidden", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const Broken = (): never => {
      throw new Error("broken part");
    };
    const part = lazyModule(() => Promise.resolve({ Broken }));
    await part.load();
    const View = lazyView(part, (m) => m.Broken);
    expect(() => render(<View />)).toThrow("broken part");
  });
});
