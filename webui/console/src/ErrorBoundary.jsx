// The fallback when rendering fails: a plain message and a reload button, in
// the theme the console was showing (the app's own provider is gone by then),
// or what `fallback(error)` draws for a part of a page.
import { Component } from 'react';
import { Body1, Button, FluentProvider, Title2, webDarkTheme, webLightTheme } from '@fluentui/react-components';
import { reportError } from './reporting.js';
import { storedThemeIsDark } from './state.js';

export class ErrorBoundary extends Component {
  constructor(props) {
    super(props);
    this.state = { failed: false, error: null };
  }

  static getDerivedStateFromError(error) {
    return { failed: true, error };
  }

  componentDidCatch(error) {
    reportError(error);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    if (this.props.fallback) return this.props.fallback(this.state.error);
    return (
      <FluentProvider theme={storedThemeIsDark() ? webDarkTheme : webLightTheme} style={{ minHeight: '100vh' }}>
        <div role="alert" style={{ padding: '64px 24px', display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 16 }}>
          <Title2 as="h1">Something went wrong</Title2>
          <Body1>The console hit an unexpected error.</Body1>
          <Button appearance="primary" onClick={() => window.location.reload()}>
            Reload
          </Button>
        </div>
      </FluentProvider>
    );
  }
}
