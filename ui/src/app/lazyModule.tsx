// Parts of the page that the first screen does not show (the Shell tab's
// terminal, the wiki's block editor) are separate scripts of the page's own
// resources, loaded when first needed: the web process then neither compiles
// nor keeps them at the start. A render that needs one waits in a Suspense
// boundary (it shows nothing meanwhile; the part cannot take input before it
// exists); once loaded, every later render has it at once. Their style sheets
// stay in the page's main sheet, where they always were, so nothing looks
// different.
import { Component, Suspense, type ComponentType, type ReactNode } from "react";

type Tracked<T> = Promise<T> & { status?: "pending" | "fulfilled" | "rejected"; value?: T; reason?: unknown };

export interface LazyModule<T> {
  /** Starts the load (once) and resolves with the module. */
  load(): Promise<T>;
  /** Whether the module is loaded. */
  loaded(): boolean;
  /** Forgets a failed load, so that the next one tries again. */
  forgetFailure(): void;
  /** The module, for a render: the render waits (suspends) until it is loaded. */
  read(): T;
}

export function lazyModule<T>(importer: () => Promise<T>): LazyModule<T> {
  let loading: Tracked<T> | null = null;
  const load = (): Tracked<T> => {
    if (!loading) {
      const started = importer() as Tracked<T>;
      started.status = "pending";
      started.then(
        (value) => {
          started.status = "fulfilled";
          started.value = value;
        },
        (reason) => {
          started.status = "rejected";
          started.reason = reason;
        },
      );
      loading = started;
    }
    return loading;
  };
  return {
    load,
    loaded: () => loading?.status === "fulfilled",
    forgetFailure: () => {
      if (loading?.status === "rejected") loading = null;
    },
    read: () => {
      const loading = load();
      if (loading.status === "fulfilled") return loading.value as T;
      if (loading.status === "rejected") throw loading.reason;
      // Suspends the render until the load settles (React renders it again then).
      throw loading;
    },
  };
}

// A part that could not be loaded shows nothing rather than taking the page
// down with it; it is tried again the next time it is shown. Errors of the
// loaded part itself go on to the page as before.
class LoadFailure extends Component<{ module: LazyModule<unknown>; children: ReactNode }, { error: unknown }> {
  state = { error: undefined as unknown };
  constructor(props: { module: LazyModule<unknown>; children: ReactNode }) {
    super(props);
    props.module.forgetFailure();
  }
  static getDerivedStateFromError(error: unknown) {
    return { error: error ?? new Error("failed") };
  }
  componentDidCatch(error: unknown) {
    if (!this.props.module.loaded()) console.error("A part of the page could not be loaded:", error);
  }
  render() {
    if (this.state.error === undefined) return this.props.children;
    if (this.props.module.loaded()) throw this.state.error;
    return null;
  }
}

/** A component of a lazily loaded module, usable like the component itself. */
export function lazyView<M, P extends object>(module: LazyModule<M>, pick: (loaded: M) => ComponentType<P>): ComponentType<P> {
  function Loaded(props: P) {
    const View = pick(module.read());
    return <View {...props} />;
  }
  function LazyView(props: P) {
    return (
      <LoadFailure module={module as LazyModule<unknown>}>
        <Suspense fallback={null}>
          <Loaded {...props} />
        </Suspense>
      </LoadFailure>
    );
  }
  return LazyView;
}
