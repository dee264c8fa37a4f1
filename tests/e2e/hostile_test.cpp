int dummy_h;
