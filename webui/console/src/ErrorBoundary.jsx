// The fallback when rendering fails: a plain message and a reload button.
import { Component } from 'react';
import { Body1, Button, Title2 } from '@fluentui/react-components';
import { reportError } from './reporting.js';

export class ErrorBoundary extends Component {
  constructor(props) {
    super(props);
    this.state = { failed: false };
  }

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error) {
    reportError(error);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div role="alert" style={{ padding: '64px 24px', display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 16, fontFamily: 'system-ui, sans-serif' }}>
        <Title2 as="h1">Something went wrong</Title2>
        <Body1>The console hit an unexpected error.</Body1>
        <Button appearance="primary" onClick={() => window.location.reload()}>
          Reload
        </Button>
      </div>
    );
  }
}
