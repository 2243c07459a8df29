import { beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { installNativeMock, type NativeMock } from "../native/mock";
import { useAppStore } from "../store/appStore";
import { i18n } from "../texts/i18n";
import { CLEARED_PROXY, ProxyDialog, proxyRecord, type ProxyRecord } from "./ProxyDialog";

const pristine = useAppStore.getState();
let mock: NativeMock;
let failSet = false;
// The proxy as the settings file holds it, for the stand-in of the native side.
let stored: ProxyRecord;
// A busy machine may take its time over a round trip and a render.
const LONG = { timeout: 20000 };
const CHANGED =
  "The proxy was changed since this form was opened (by another window or another program); nothing was saved. Reload it and make the change again.";
const s = () => useAppStore.getState();
const logs = () => s().logs.map((l) => `${l.level}:${l.message}`);

beforeEach(async () => {
  useAppStore.setState(pristine, true);
  await i18n.changeLanguage("en");
  failSet = false;
  stored = { ...CLEARED_PROXY };
  for (const m of ["log", "debug", "error"] as const) vi.spyOn(console, m).mockImplementation(() => {});
  mock = installNativeMock({
    set_browser_proxy: (a) => {
      if (failSet) throw new Error("Failed to write Preferences: denied");
      const { config, expected } = a as { config: ProxyRecord; expected?: ProxyRecord };
      const form = (r: ProxyRecord) => [r.enabled, r.type, r.host, r.port, r.username ?? null];
      if (expected && JSON.stringify(form(expected)) !== JSON.stringify(form(stored))) throw CHANGED;
      stored = { ...config, username: config.username ?? null, password: null };
      return null;
    },
    clear_browser_proxy: () => {
      stored = { ...CLEARED_PROXY };
      return null;
    },
    get_browser_proxy: () => stored,
  });
});

describe("proxy record", () => {
  it("trims the host, reads the port as a whole number and leaves empty names out", () => {
    expect(proxyRecord({ enabled: true, type: "socks5", host: " h ", port: "8080", username: "", password: "" })).toEqual({
      enabled: true,
      type: "socks5",
      host: "h",
      port: 8080,
    });
    expect(proxyRecord({ enabled: false, type: "http", host: "", port: "x1", username: "u", password: "p" })).toEqual({
      enabled: false,
      type: "http",
      host: "",
      port: 1080,
      username: "u",
      password: "p",
    });
  });
});

describe("proxy dialog", () => {
  it("shows the stored record without a password, saves, and keeps the typed password out of the store", async () => {
    stored = { enabled: true, type: "https", host: "10.0.0.9", port: 3128, username: "ann", password: null };
    s().setProxyConfig({ ...stored });
    s().setShowProxyDialog(true);
    render(<ProxyDialog />);
    expect((screen.getByTestId("proxy-host") as HTMLInputElement).value).toBe("10.0.0.9");
    expect((screen.getByTestId("proxy-username") as HTMLInputElement).value).toBe("ann");
    expect((screen.getByTestId("proxy-password") as HTMLInputElement).value).toBe("");
    fireEvent.change(screen.getByTestId("proxy-password"), { target: { value: "new-secret" } });
    fireEvent.click(screen.getByTestId("proxy-save"));
    await waitFor(() => expect(s().showProxyDialog).toBe(false));
    expect(mock.argsOf("set_browser_proxy")[0]).toEqual({
      config: { enabled: true, type: "https", host: "10.0.0.9", port: 3128, username: "ann", password: "new-secret" },
      expected: { enabled: true, type: "https", host: "10.0.0.9", port: 3128, username: "ann", password: null },
    });
    expect(JSON.stringify(s().proxyConfig)).not.toContain("new-secret");
    expect(logs()).toContain("info:Proxy saved: https://10.0.0.9:3128");
    expect(logs()).toContain("info:Browser closed. Switch to Browser tab to re-initialize with proxy.");
  });

  it("refuses an empty host, reports a failed save and stays open, and clears", async () => {
    s().setShowProxyDialog(true);
    render(<ProxyDialog />);
    fireEvent.click(screen.getByLabelText("Enable Proxy"));
    fireEvent.click(screen.getByTestId("proxy-save"));
    expect(logs()).toEqual(["error:Host is required when proxy is enabled"]);
    // Told in the dialog too, not only in Debug Logs.
    expect(screen.getByTestId("proxy-error").textContent).toBe("Host is required when proxy is enabled");
    expect(mock.commands()).toEqual([]);
    fireEvent.change(screen.getByTestId("proxy-host"), { target: { value: "127.0.0.1" } });
    failSet = true;
    fireEvent.click(screen.getByTestId("proxy-save"));
    await waitFor(() => expect(logs()).toContain("error:Failed to save proxy"));
    expect(s().showProxyDialog).toBe(true);
    // Told in the dialog, where the user acted.
    expect(screen.getByTestId("proxy-error").textContent).toBe("Failed to save proxy: Failed to write Preferences: denied");
    fireEvent.click(screen.getByTestId("proxy-clear"));
    await waitFor(() => expect(logs()).toContain("info:Proxy cleared"));
    expect(s().proxyConfig).toEqual(CLEARED_PROXY);
    expect(screen.queryByTestId("proxy-host")).toBeNull();
  });

  it("refuses a save over what another window saved since the form was read, and reloads it", async () => {
    // This window read no proxy; another saved one since.
    s().setProxyConfig({ ...CLEARED_PROXY });
    stored = { enabled: true, type: "socks5", host: "10.0.0.1", port: 3128, username: null, password: null };
    s().setShowProxyDialog(true);
    render(<ProxyDialog />);
    expect(screen.queryByTestId("proxy-host")).toBeNull();
    fireEvent.click(screen.getByTestId("proxy-save"));
    await waitFor(() => expect(screen.getByTestId("proxy-error").textContent).toContain(`Failed to save proxy: ${CHANGED}`), LONG);
    expect(mock.argsOf("set_browser_proxy")[0]).toMatchObject({ expected: CLEARED_PROXY });
    expect(stored.host).toBe("10.0.0.1");
    expect(s().showProxyDialog).toBe(true);
    expect(screen.getByTestId("proxy-reload")).toBeTruthy();
    fireEvent.click(screen.getByTestId("proxy-reload"));
    await waitFor(() => expect((screen.getByTestId("proxy-host") as HTMLInputElement).value).toBe("10.0.0.1"), LONG);
    expect((screen.getByTestId("proxy-type") as HTMLSelectElement).value).toBe("socks5");
    expect(screen.queryByTestId("proxy-error")).toBeNull();
    // Saved again on what was read now: it goes through.
    fireEvent.change(screen.getByTestId("proxy-port"), { target: { value: "3129" } });
    fireEvent.click(screen.getByTestId("proxy-save"));
    await waitFor(() => expect(s().showProxyDialog).toBe(false), LONG);
    expect(stored).toMatchObject({ enabled: true, type: "socks5", host: "10.0.0.1", port: 3129 });
  });

  it("offers no reload for a failure of another kind", async () => {
    s().setShowProxyDialog(true);
    render(<ProxyDialog />);
    fireEvent.click(screen.getByLabelText("Enable Proxy"));
    fireEvent.change(screen.getByTestId("proxy-host"), { target: { value: "h" } });
    failSet = true;
    fireEvent.click(screen.getByTestId("proxy-save"));
    await waitFor(() => expect(screen.getByTestId("proxy-error")).toBeTruthy());
    expect(screen.queryByTestId("proxy-reload")).toBeNull();
  });
});
