int dummy_e2e;
