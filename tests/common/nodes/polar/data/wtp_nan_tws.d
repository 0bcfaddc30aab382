	v1	a1	v2	a2
nan	5	60	5.5	90
