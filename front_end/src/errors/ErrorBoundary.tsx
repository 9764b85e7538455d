import { Component, type ErrorInfo, type ReactNode } from "react";
import { Button } from "../components/ui/Button";
import { cutText, errorDetails, markReported, reduceStack, sendReport, WHERE_LIMIT, type GameRef } from "./capture";

export const BOUNDARY_TEXT = "这个页面出了点问题，请重新打开。";
export const BOUNDARY_RETRY = "重新打开";

interface Props {
  children?: ReactNode;
  game?: GameRef;
}

interface State {
  failed: boolean;
}

function boundaryWhere(error: unknown, info: ErrorInfo): string | undefined {
  const parts: string[] = [];
  if (error instanceof Error && typeof error.stack === "string" && error.stack !== "") parts.push(reduceStack(error.stack));
  if (info.componentStack) parts.push(info.componentStack.trim());
  return parts.length > 0 ? cutText(parts.join("\n"), WHERE_LIMIT) : undefined;
}

/** Catches a rendering failure of its page, reports it once and offers to render the page again. */
export class ErrorBoundary extends Component<Props, State> {
  override state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    markReported(error);
    const { message } = errorDetails(error);
    sendReport({ kind: "jsError", message, where: boundaryWhere(error, info), game: this.props.game });
  }

  private readonly retry = (): void => {
    this.setState({ failed: false });
  };

  override render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="error-boundary" role="alert">
        <p>{BOUNDARY_TEXT}</p>
        <Button variant="outline" onClick={this.retry}>
          {BOUNDARY_RETRY}
        </Button>
      </div>
    );
  }
}
